// errno into failure codes: Linux's error numbers are the codes, but for the
// few that mean a code of the tool's own, and those that would read as one.
#include "runtime/os_error.h"

#include <cerrno>
#include <cstring>

namespace {

#if !defined(__linux__)
// Elsewhere (macOS, the BSDs) the numbers past 34, and 11, are not Linux's:
// each name gives the Linux number of the same failure, the one code set.
struct LinuxNumber {
  int err;
  FailureCode code;
};
constexpr LinuxNumber kLinuxNumbers[] = {
    {EAGAIN, 11},     {EDEADLK, 35},       {ENAMETOOLONG, 36},  {ENOLCK, 37},     {ENOSYS, 38},
    {ENOTEMPTY, 39},  {ELOOP, 40},         {ENOTSUP, 95},       {EADDRINUSE, 98}, {ENOTCONN, 107},
    {ETIMEDOUT, 110}, {ECONNREFUSED, 111}, {EHOSTUNREACH, 113}, {ESTALE, 116},    {EDQUOT, 122},
};
#endif

// The Linux number of this system's `err`, 0 where it has none here.
unsigned long linux_number(unsigned long err) {
#if defined(__linux__)
  return err;
#else
  for (const LinuxNumber& n : kLinuxNumbers) {
    if (static_cast<unsigned long>(n.err) == err) return n.code;
  }
  return err <= 34 && err != 11 ? err : 0;
#endif
}

}  // namespace

FailureCode code_for_os_error(unsigned long err, IoKind kind) {
  err = linux_number(err);
  if (err == 0) return kOtherSystemError;
  if (kind == IoKind::kTerminal) return is_own_system_code(err) ? static_cast<FailureCode>(err) : kOtherSystemError;
  // By Linux's numbers: the names below 35 are the same everywhere.
  constexpr unsigned long kQuotaFull = 122;  // Linux's EDQUOT
  switch (err) {
    case ENOSPC:
    case kQuotaFull:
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
  int native = code;
#if !defined(__linux__)
  native = code <= 34 && code != 11 ? code : -1;
  for (const LinuxNumber& n : kLinuxNumbers) {
    if (n.code == code) native = n.err;
  }
  if (native < 0) return nullptr;
#endif
  const char* text = std::strerror(native);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0 ||
      std::strncmp(text, "No error information", 20) == 0) {
    return nullptr;
  }
  return text;
}

const char* system_meaning_for(FailureCode) { return nullptr; }
const char* system_remedy_for(FailureCode) { return nullptr; }
