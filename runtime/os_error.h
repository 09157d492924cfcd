// The one place per system where its own error becomes a failure code: the
// table in runtime/posix/os_error.cpp or runtime/windows/os_error.cpp.
#pragma once

#include "runtime/failure_codes.h"

// What the failing call was doing; device faults are told apart by it. A
// failure of the terminal is its own: the system's number, never one of a
// disk's codes (160 would send the operator to check the disk).
enum class IoKind { kRead, kWrite, kOther, kTerminal };

// The code of the system's error `err` (errno, or a Win32 error). Never 0,
// never the break's status, never a code of the tool's own unless the
// error means it (a full disk on a write is a short write, 101).
FailureCode code_for_os_error(unsigned long err, IoKind kind);
