// errno into failure codes: Linux's error numbers are the codes, but for the
// few that mean a code of the tool's own, and those that would read as one.
#include "runtime/os_error.h"

#include <cerrno>
#include <cstring>

FailureCode code_for_os_error(unsigned long err, IoKind kind) {
  if (kind == IoKind::kTerminal) return is_own_system_code(err) ? static_cast<FailureCode>(err) : kOtherSystemError;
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

// The C library's words (the tool sets no locale); a number it has none for
// is no error of this system's.
const char* system_text_of(FailureCode code) {
  const char* text = std::strerror(code);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0 ||
      std::strncmp(text, "No error information", 20) == 0) {
    return nullptr;
  }
  return text;
}

const char* system_meaning_for(FailureCode) { return nullptr; }
const char* system_remedy_for(FailureCode) { return nullptr; }
