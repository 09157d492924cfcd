// The one place where an operating-system error becomes a failure code.
#pragma once

#include <cstdint>

// What the failing call was doing; device faults are told apart by it.
enum class IoKind { kRead, kWrite, kOther };

inline constexpr std::uint16_t kWriteProtected = 150;
inline constexpr std::uint16_t kDriveNotReady = 152;
inline constexpr std::uint16_t kWriteFault = 160;
inline constexpr std::uint16_t kReadFault = 161;
inline constexpr std::uint16_t kGeneralFailure = 162;

std::uint16_t code_for_errno(int err, IoKind kind);

// Sets the pending code for `err`; the usual ending of a failed system call.
void fail_with_errno(int err, IoKind kind);
