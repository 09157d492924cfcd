#include "os_error.h"

#include <cerrno>

#include "runtime/pending_code.h"

std::uint16_t code_for_errno(int err, IoKind kind) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      // A full disk on a write is what a short write means.
      return kind == IoKind::kWrite ? kShortWrite : static_cast<std::uint16_t>(err);
    case EROFS:
      return kWriteProtected;
    case ENOMEDIUM:
      return kDriveNotReady;
    case EIO:
      switch (kind) {
        case IoKind::kWrite:
          return kWriteFault;
        case IoKind::kRead:
          return kReadFault;
        case IoKind::kOther:
          return kGeneralFailure;
      }
      return kGeneralFailure;
    default:
      return static_cast<std::uint16_t>(err);
  }
}

void fail_with_errno(int err, IoKind kind) { set_pending_code(code_for_errno(err, kind)); }
