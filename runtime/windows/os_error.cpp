#include "os_error.h"

#include "runtime/pending_code.h"

namespace {

constexpr unsigned long kWriteProtect = 19;  // ERROR_WRITE_PROTECT
constexpr unsigned long kGenFailure = 31;    // ERROR_GEN_FAILURE
constexpr unsigned long kHandleEof = 38;     // ERROR_HANDLE_EOF
constexpr unsigned long kHandleDiskFull = 39;
constexpr unsigned long kDiskFull = 112;
constexpr std::uint16_t kFirstDeviceCode = 150;

}  // namespace

std::uint16_t code_for_win32(unsigned long err, IoKind kind) {
  if (err >= kWriteProtect && err <= kGenFailure)
    return static_cast<std::uint16_t>(kFirstDeviceCode + (err - kWriteProtect));
  if ((err == kHandleDiskFull || err == kDiskFull) && kind == IoKind::kWrite) return kShortWrite;
  if (err == kHandleEof && kind == IoKind::kRead) return kShortRead;
  return static_cast<std::uint16_t>(err);
}

void fail_with_win32(unsigned long err, IoKind kind) { set_pending_code(code_for_win32(err, kind)); }
