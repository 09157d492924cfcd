// errno into failure codes: Linux's error numbers are the codes, but for the
// few that mean a code of the tool's own, and those that would read as one.
#include "runtime/os_error.h"

#include <cerrno>

FailureCode code_for_os_error(unsigned long err, IoKind kind) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      // A full disk on a write is what a short write means.
      if (kind == IoKind::kWrite) return kShortWrite;
      break;
    case EROFS:
      return kWriteProtected;
#if defined(ENOMEDIUM)
    case ENOMEDIUM:
      return kDriveNotReady;
#endif
    case EIO:
      return kind == IoKind::kWrite ? kWriteFault : kind == IoKind::kRead ? kReadFault : kGeneralFailure;
    default:
      break;
  }
  return is_own_system_code(err) ? static_cast<FailureCode>(err) : kOtherSystemError;
}
