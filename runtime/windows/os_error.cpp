// Win32 errors into failure codes, in one table: each takes the code that
// Linux gives the same failure, so that a report reads the same on both, and
// the device errors keep the range of their own (150 plus the device's error
// number). An error with no entry is a failure of the system all the same.
#include "runtime/os_error.h"

#include <windows.h>

namespace {

// Not named by every SDK's headers.
constexpr unsigned long kDiskQuotaExceeded = 1295;    // ERROR_DISK_QUOTA_EXCEEDED
constexpr unsigned long kCantResolveFilename = 1921;  // ERROR_CANT_RESOLVE_FILENAME: a link that loops
// ERROR_CANT_ACCESS_FILE: a reparse point whose data no filter gives (a
// Unix socket, an app alias), which is no plain file.
constexpr unsigned long kCantAccessFile = 1920;

struct Translation {
  unsigned long win32;
  FailureCode code;
};

// Linux's numbers: ENOENT 2, EIO 5, EBADF 9, ENOMEM 12, EACCES 13, EEXIST 17,
// ENOTDIR 20, EINVAL 22, EMFILE 24, ETXTBSY 26, EFBIG 27, ENOSPC 28, EPIPE 32,
// ENAMETOOLONG 36, EOPNOTSUPP 95, EDQUOT 122.
constexpr Translation kTable[] = {
    {ERROR_FILE_NOT_FOUND, 2},
    {ERROR_PATH_NOT_FOUND, 2},
    {ERROR_TOO_MANY_OPEN_FILES, 24},
    {ERROR_ACCESS_DENIED, 13},
    {ERROR_INVALID_HANDLE, 9},
    {ERROR_NOT_ENOUGH_MEMORY, 12},
    {ERROR_OUTOFMEMORY, 12},
    {ERROR_INVALID_DRIVE, 2},
    {ERROR_SHARING_VIOLATION, kInUseElsewhere},
    {ERROR_LOCK_VIOLATION, kInUseElsewhere},
    {ERROR_HANDLE_DISK_FULL, 28},
    {ERROR_DISK_FULL, 28},
    {ERROR_NOT_SUPPORTED, 95},
    {ERROR_FILE_EXISTS, 17},
    {ERROR_ALREADY_EXISTS, 17},
    {ERROR_INVALID_PARAMETER, 22},
    {ERROR_BROKEN_PIPE, 32},
    {ERROR_NO_DATA, 32},
    {ERROR_INVALID_NAME, 22},
    {ERROR_FILENAME_EXCED_RANGE, 36},
    {ERROR_DIRECTORY, 20},
    {ERROR_FILE_TOO_LARGE, 27},
    {kDiskQuotaExceeded, 122},
    {kCantResolveFilename, kSymbolicLink},
    {kCantAccessFile, kNotPlainFile},
    {ERROR_DELETE_PENDING, kInUseElsewhere},
};

}  // namespace

FailureCode code_for_os_error(unsigned long err, IoKind kind) {
  // The console's own failures are never a disk's.
  if (kind == IoKind::kTerminal && err >= ERROR_WRITE_PROTECT && err <= ERROR_GEN_FAILURE) return 5;  // EIO
  // ERROR_WRITE_PROTECT (19) to ERROR_GEN_FAILURE (31): the device's own.
  if (err >= ERROR_WRITE_PROTECT && err <= ERROR_GEN_FAILURE) {
    return static_cast<FailureCode>(kFirstDeviceFailure + (err - ERROR_WRITE_PROTECT));
  }
  if (err == ERROR_HANDLE_EOF && kind == IoKind::kRead) return kShortRead;
  for (const Translation& t : kTable) {
    if (t.win32 != err) continue;
    // A full disk on a write is what a short write means.
    if ((t.code == 28 || t.code == 122) && kind == IoKind::kWrite) return kShortWrite;
    return t.code;
  }
  return kOtherSystemError;
}

// The codes are Linux's numbers, which the C runtime here does not name
// alike: only the numbers the table above gives are this system's.
const char* system_text_of(FailureCode code) {
  for (const Translation& t : kTable) {
    if (t.code == code) return "";
  }
  return nullptr;
}

// Access denied and a sharing violation are what a Windows operator meets
// most: the account, or another program that has the file open.
const char* system_meaning_for(FailureCode code) {
  if (code == kInUseElsewhere) {
    return "another program has users.dat or users091.dat open (a sharing violation: the product, an antivirus, a "
           "backup, an indexer or Explorer's preview)";
  }
  return nullptr;
}

const char* system_remedy_for(FailureCode code) {
  if (code == 13) {
    return "run as the account that owns the data, in its folder (from an administrator's console where the "
           "folder is the system's), or give that account the right on the file (its Security tab, or icacls), "
           "and run again";
  }
  if (code == kFileTooLarge) {
    return "move the product's folder to an NTFS or exFAT disk (a FAT32 disk holds no file of 4 GiB or more), and run "
           "again";
  }
  if (code == kInUseElsewhere) {
    return "stop the product and whatever else has the file open (Resource Monitor's CPU tab, Associated Handles, "
           "names it), and run again";
  }
  return nullptr;
}
