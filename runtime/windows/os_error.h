// The one place where a Win32 error becomes a failure code.
#pragma once

#include <cstdint>

// What the failing call was doing; full disks are told apart by it.
enum class IoKind { kRead, kWrite, kOther };

// ERROR_WRITE_PROTECT (19) to ERROR_GEN_FAILURE (31) are the device faults,
// 150 to 162 one for one (150 write-protected, 152 not ready, 160 write
// fault, 161 read fault, 162 general failure); a full disk on a write is a
// short write (101); the end of the file on a read is a short read (100);
// every other error is its own number.
std::uint16_t code_for_win32(unsigned long err, IoKind kind);

// Sets the pending code for `err`; the usual ending of a failed call.
void fail_with_win32(unsigned long err, IoKind kind);
