// The record files' calls on Windows: positioned ReadFile and WriteFile
// (OVERLAPPED offsets on a synchronous handle), the file shared for reading
// only while the run holds it for writing, so that no other writer comes in;
// no name opened through a symbolic link, a junction or a mount point.
#include "runtime/file_system.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <bit>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/os_error.h"
#include "system_answers.h"
#include "wide_name.h"

namespace {

// A HANDLE held in the portable handle's integer, bit for bit.
HANDLE handle_of(OsFile file) { return std::bit_cast<HANDLE>(file); }

FailureCode last_error(IoKind kind = IoKind::kOther) { return code_for_os_error(::GetLastError(), kind); }

FailureCode code_of(BOOL ok, IoKind kind = IoKind::kOther) { return ok != 0 ? kNoFailure : last_error(kind); }

// A HANDLE that is closed when it goes out of scope, unless it was given away.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~OwnedHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

std::int64_t ticks(const LARGE_INTEGER& t) { return t.QuadPart; }

// Which file it is (volume and file index), its size, its times and its
// number of names.
FailureCode stamp_of(HANDLE h, FileStamp& stamp, std::uint64_t& names) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandle(h, &info) == 0) return last_error();
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) return last_error();
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  stamp.modified_ns = ticks(basic.LastWriteTime) * 100;
  stamp.changed_ns = ticks(basic.ChangeTime) * 100;
  names = info.nNumberOfLinks;
  return kNoFailure;
}

// Whether two handles are of one file.
bool same_file(HANDLE a, HANDLE b) {
  FileStamp one;
  FileStamp other;
  std::uint64_t names = 0;
  return stamp_of(a, one, names) == kNoFailure && stamp_of(b, other, names) == kNoFailure && same_file(one, other);
}

// What a failed open for the data means here: users.dat refused to a read
// and write open that shares it for reading only is open for writing
// elsewhere (the product still running); a name taken refuses a creation.
FailureCode open_failure(DWORD disposition, bool writing) {
  const unsigned long err = ::GetLastError();
  if (writing && disposition == OPEN_EXISTING && err == ERROR_SHARING_VIOLATION) return kChangedDuringRun;
  if (disposition == CREATE_NEW && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) return kHoldsOtherData;
  return code_for_os_error(err, IoKind::kOther);
}

// The identity of what the name leads to now, without opening it for data.
FailureCode identity_of(const std::wstring& name, bool& found, FileStamp& stamp) {
  OwnedHandle h(::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const unsigned long err = ::GetLastError();
    found = !(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND);
    return found ? code_for_os_error(err, IoKind::kOther) : kNoFailure;
  }
  found = true;
  std::uint64_t names = 0;
  return stamp_of(h.get(), stamp, names);
}

// Calls `call(done, count, &moved, &at)` (a ReadFile or WriteFile of `count`
// bytes at `at`, `offset` plus `done`) until `size` bytes have moved, one
// call moves nothing, or one fails.
template <typename Call>
Transfer move_at(std::size_t size, std::int64_t offset, IoKind kind, Call call) {
  Transfer t;
  while (t.done < size) {
    OVERLAPPED at{};
    const auto position = static_cast<std::uint64_t>(offset) + t.done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    if (call(t.done, static_cast<DWORD>(size - t.done), &n, &at) == 0) {
      const unsigned long err = ::GetLastError();
      if (!(kind == IoKind::kRead && err == ERROR_HANDLE_EOF)) t.code = code_for_os_error(err, kind);
      break;
    }
    if (n == 0) break;
    t.done += n;
  }
  return t;
}

HANDLE g_folder_lock = nullptr;  // held until the process ends

// Windows 10 1607's delete with POSIX semantics, named here for headers that
// name it only for that version and later (older systems refuse the call).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionInfoEx {
  DWORD Flags;
};

}  // namespace

FailureCode os_open(const char* name, OpenMode mode, OsFile& file, FileStamp& stamp) {
  // A file the run creates gets users.dat's access list set on it before its
  // first record: WRITE_DAC, which its creator always has.
  const DWORD access = mode == OpenMode::kRead        ? GENERIC_READ
                       : mode == OpenMode::kCreateNew ? GENERIC_READ | GENERIC_WRITE | WRITE_DAC
                                                      : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == OpenMode::kCreateNew ? CREATE_NEW : OPEN_EXISTING;
  // While the tool holds a file for writing only readers may share it.
  const DWORD share = mode == OpenMode::kRead ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const std::wstring wide = wide_name(name);
  OwnedHandle h;
  if (mode == OpenMode::kCreateNew) {
    h.reset(::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  } else {
    // The name's own entry first, by a handle that asks for none of its data
    // (a folder, a junction and a link open so too, as themselves); the data
    // is then opened from that handle, so that what is opened is what was
    // looked at.
    OwnedHandle entry(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.valid()) return last_error();
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag) == 0) return last_error();
    const EntryKind kind = entry_kind(tag.FileAttributes, tag.ReparseTag);
    if (kind == EntryKind::kLink) return kSymbolicLink;
    if (kind == EntryKind::kFolder) return kIsFolder;
    if (kind == EntryKind::kFile) {
      h.reset(::ReOpenFile(entry.get(), access, share, FILE_FLAG_OPEN_REPARSE_POINT));
    } else {
      // A filter gives a filtered file's data to an open by its name, which
      // must then be the file looked at.
      h.reset(::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (h.valid() && !same_file(h.get(), entry.get())) return kChangedDuringRun;
    }
  }
  if (!h.valid()) return open_failure(disposition, mode == OpenMode::kReadWrite);
  std::uint64_t names = 0;
  const FailureCode code = ::GetFileType(h.get()) == FILE_TYPE_DISK ? stamp_of(h.get(), stamp, names) : kNotPlainFile;
  if (code == kNoFailure) file = std::bit_cast<OsFile>(h.release());
  return code;
}

FailureCode os_stamp(OsFile file, FileStamp& stamp, std::uint64_t& names) {
  return stamp_of(handle_of(file), stamp, names);
}

FailureCode os_look_up(const char* name, bool& found, FileStamp& stamp) {
  return identity_of(wide_name(name), found, stamp);
}

Transfer os_read_at(OsFile file, void* buffer, std::size_t size, std::int64_t offset) {
  auto* out = static_cast<char*>(buffer);
  return move_at(size, offset, IoKind::kRead, [&](std::size_t done, DWORD count, DWORD* n, OVERLAPPED* at) {
    return ::ReadFile(handle_of(file), out + done, count, n, at);
  });
}

Transfer os_write_at(OsFile file, const void* buffer, std::size_t size, std::int64_t offset) {
  const auto* in = static_cast<const char*>(buffer);
  return move_at(size, offset, IoKind::kWrite, [&](std::size_t done, DWORD count, DWORD* n, OVERLAPPED* at) {
    return ::WriteFile(handle_of(file), in + done, count, n, at);
  });
}

// Nothing is written behind on Windows, so there is nothing to ask for or to
// keep from waiting.
void os_write_behind(OsFile, std::int64_t, std::int64_t) {}

// The free room of the disk that holds the open file, or -1 where it is
// not known.
std::int64_t free_room_for(HANDLE h) {
  wchar_t path[32768];
  const DWORD length = ::GetFinalPathNameByHandleW(h, path, sizeof path / sizeof path[0], FILE_NAME_NORMALIZED);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return -1;
  ULARGE_INTEGER free_bytes{};
  if (::GetDiskFreeSpaceExW(directory_of(std::wstring(path, length)).c_str(), &free_bytes, nullptr, nullptr) == 0) {
    return -1;
  }
  return static_cast<std::int64_t>(free_bytes.QuadPart);
}

// The disk's room for the whole file set aside up front, as the file's
// allocation (its size stays what has been written): a disk without it ends
// the run before the first record, as --check says. Where the file system
// cannot set space aside, the room it reports free is compared instead.
FailureCode os_reserve(OsFile file, std::int64_t offset, std::int64_t length) {
  const HANDLE h = handle_of(file);
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = offset + length;
  if (::SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation) != 0) return kNoFailure;
  const unsigned long err = ::GetLastError();
  if (err == ERROR_INVALID_PARAMETER || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
      err == ERROR_CALL_NOT_IMPLEMENTED) {
    const std::int64_t room = free_room_for(h);
    return room >= 0 && room < length ? kNoRoom : kNoFailure;
  }
  // What was set aside before the disk ran out is given back: an allocation
  // of the file's own size changes no byte.
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size) != 0) {
    allocation.AllocationSize = size;
    ::SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation);
  }
  return code_for_os_error(err, IoKind::kOther);
}

// FAT32's 4 GiB by the folder's file system's name; Windows has no limit
// of the process's own.
std::int64_t os_largest_file(const char* name) {
  const OwnedHandle folder(::CreateFileW(folder_of(wide_name(name)).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return -1;
  wchar_t file_system[MAX_PATH + 1];
  if (::GetVolumeInformationByHandleW(folder.get(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                      sizeof file_system / sizeof file_system[0]) == 0) {
    return -1;
  }
  return largest_file_on(file_system);
}

// The holes of a sparse file are not looked for here: every record is read.
std::int64_t os_next_data(OsFile, std::int64_t offset) { return offset; }

// SeRestorePrivilege enabled in the process's token while the object
// lives, and its earlier state put back after: the right to give a file to
// another account, used for that one call only.
class RestoreRight {
 public:
  RestoreRight() {
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_) == 0) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Privileges[0].Luid) == 0) return;
    DWORD size = 0;
    const BOOL adjusted = ::AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof before_, &before_, &size);
    enabled_ = right_enabled(adjusted, ::GetLastError());
  }
  ~RestoreRight() {
    if (enabled_) ::AdjustTokenPrivileges(token_, FALSE, &before_, 0, nullptr, nullptr);
    if (token_ != nullptr) ::CloseHandle(token_);
  }
  RestoreRight(const RestoreRight&) = delete;
  RestoreRight& operator=(const RestoreRight&) = delete;
  bool enabled() const { return enabled_; }

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES before_{};
  bool enabled_ = false;
};

// The owner of users.dat given to the new file, where the account may give
// files away; elsewhere the file stays the operator's.
FailureCode give_owner(HANDLE file, PSID owner) {
  PSID now = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &now, nullptr, nullptr, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    const bool same = owner == nullptr || (now != nullptr && ::EqualSid(now, owner) != 0);
    ::LocalFree(descriptor);
    if (same) return kNoFailure;
  }
  const RestoreRight right;
  if (!right.enabled()) return kNoFailure;
  // Backup semantics: the enabled right grants WRITE_OWNER on this open.
  const OwnedHandle for_owner(
      ::ReOpenFile(file, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS));
  if (!for_owner.valid()) return last_error();
  const DWORD set =
      ::SetSecurityInfo(for_owner.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
  return set == ERROR_SUCCESS ? kNoFailure : code_for_os_error(set, IoKind::kOther);
}

// The new file gets the access list of the old, inheriting from its folder
// exactly where the old one did (list_to_set), so that no account may read
// it that could not read users.dat, and none that could is shut out; then
// the owner of the old where the account may give it. A failure ends the
// run before the first record.
FailureCode os_copy_owner_and_bits(OsFile file, OsFile model) {
  PACL dacl = nullptr;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got =
      ::GetSecurityInfo(handle_of(model), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) return code_for_os_error(got, IoKind::kOther);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  FailureCode code = kNoFailure;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) code = last_error();
  const bool protected_list = (control & SE_DACL_PROTECTED) != 0;
  std::vector<unsigned char> storage;
  bool failed = false;
  PACL list = code == kNoFailure ? list_to_set(dacl, protected_list, storage, failed) : nullptr;
  if (code == kNoFailure && failed) code = last_error();
  if (code == kNoFailure) {
    const DWORD inheritance =
        protected_list ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    const DWORD set = ::SetSecurityInfo(handle_of(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance,
                                        nullptr, nullptr, list, nullptr);
    if (set != ERROR_SUCCESS) code = code_for_os_error(set, IoKind::kOther);
  }
  if (code == kNoFailure) code = give_owner(handle_of(file), owner);
  ::LocalFree(descriptor);
  return code;
}

FailureCode os_sync(OsFile file) { return code_of(::FlushFileBuffers(handle_of(file)), IoKind::kWrite); }

// NTFS keeps names in its own journal; the folder's handle is flushed where
// the file system lets it (FlushFileBuffers on a folder asks NTFS to commit
// that journal), and nothing more can be asked where it does not.
FailureCode os_sync_folder(const char* name) {
  OwnedHandle folder(::CreateFileW(folder_of(wide_name(name)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid() || ::FlushFileBuffers(folder.get()) != 0) return kNoFailure;
  const unsigned long err = ::GetLastError();
  const bool cannot = err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER ||
                      err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_HANDLE;
  return cannot ? kNoFailure : code_for_os_error(err, IoKind::kWrite);
}

// One conversion per folder: a named mutex for the folder's identity (its
// volume and file index) in the namespace every session sees, held until
// the process ends. Any account may wait on it (SYNCHRONIZE for everyone,
// the rest for its maker), so that a run as another account, elevated or
// not, meets it as held; a lock that cannot be had refuses the run.
std::wstring lock_name_for_folder_of(const char* name) {
  FileStamp folder;
  bool found = false;
  if (identity_of(folder_of(wide_name(name)), found, folder) != kNoFailure || !found) return L"";
  return L"Global\\maldrek-convert-" + std::to_wstring(folder.device) + L"-" + std::to_wstring(folder.inode);
}

FailureCode os_lock_folder(const char* name) {
  const std::wstring mutex_name = lock_name_for_folder_of(name);
  if (mutex_name.empty()) return kAnotherRunHolds;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100000;;;WD)(A;;GA;;;OW)", SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0) {
    return last_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const HANDLE mutex = ::CreateMutexExW(&attributes, mutex_name.c_str(), 0, SYNCHRONIZE);
  ::LocalFree(descriptor);
  const DWORD taken = mutex != nullptr ? ::WaitForSingleObject(mutex, 0) : WAIT_FAILED;
  const FailureCode code = lock_outcome(mutex != nullptr, taken);
  if (code == kNoFailure) {
    g_folder_lock = mutex;
  } else if (mutex != nullptr) {
    ::CloseHandle(mutex);
  }
  return code;
}

// The handle open_existing took shares the file for reading only: no other
// process can open it for writing while the run holds it, and one that had
// it open for writing already made that open fail. It only has to be the
// file by its name still.
FailureCode os_watch_for_writers(const char* name, OsFile& file, const FileStamp& opened_as) {
  bool found = false;
  FileStamp now;
  const FailureCode code = identity_of(wide_name(name), found, now);
  if (code != kNoFailure) return code;
  std::uint64_t names = 0;
  FileStamp held;
  if (stamp_of(handle_of(file), held, names) != kNoFailure) return last_error();
  return found && same_file(now, opened_as) ? kNoFailure : kNoLongerNamed;
}

bool os_writer_came() { return false; }

FailureCode os_close(OsFile file) { return code_of(::CloseHandle(handle_of(file))); }

FailureCode os_may_create(const char* name) {
  // The right to add a file, asked for by an open of the folder that adds none.
  OwnedHandle add(::CreateFileW(folder_of(wide_name(name)).c_str(), FILE_ADD_FILE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (add.valid()) return kNoFailure;
  const unsigned long err = ::GetLastError();
  return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT ? code_for_os_error(err, IoKind::kOther) : kNoFailure;
}

std::int64_t os_free_room(const char* name) {
  ULARGE_INTEGER free_bytes{};
  if (::GetDiskFreeSpaceExW(directory_of(wide_name(name)).c_str(), &free_bytes, nullptr, nullptr) == 0) return -1;
  return static_cast<std::int64_t>(free_bytes.QuadPart);
}

// The delete goes through a handle that shares the file with nobody, so
// that it cannot stay pending behind another process's handle (an indexer,
// an antivirus, a backup with FILE_SHARE_DELETE): that process makes the
// open fail instead (026). The run's own handle shares no delete either, so
// it is closed first; the delete's handle is then proven to be the same
// file (its volume and file index) before anything is asked of it, and what
// it deletes is what it holds, whatever the name leads to by then. POSIX
// semantics, where the file system has them, take the name away at once.
// Only "not found" afterwards counts as gone.
FailureCode os_remove_own(const char* name, OsFile file, const FileStamp& identity, bool ask_only) {
  const FailureCode closed = os_close(file);
  if (closed != kNoFailure) return closed;
  const std::wstring wide = wide_name(name);
  // Another program that opens the file just after the run's close (an
  // antivirus or a backup agent scanning it) holds it for moments: the
  // open is tried again for a while before that hold is reported.
  OwnedHandle h;
  DWORD err = ERROR_SUCCESS;
  for (std::size_t tries = 0;; ++tries) {
    h.reset(::CreateFileW(wide.c_str(), DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) break;
    err = ::GetLastError();
    if (!held_briefly(err) || tries == std::size(kRetryWaits)) break;
    ::Sleep(kRetryWaits[tries]);
  }
  if (!h.valid()) return err == ERROR_FILE_NOT_FOUND ? kNoLongerNamed : code_for_os_error(err, IoKind::kOther);
  FileStamp now;
  std::uint64_t names = 0;
  const FailureCode code = stamp_of(h.get(), now, names);
  if (code != kNoFailure) return code;
  if (!same_file(now, identity)) return kNoLongerNamed;
  if (ask_only) {
    // The run's delete respects a file marked read-only: it is refused.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) != 0 &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return code_for_os_error(ERROR_ACCESS_DENIED, IoKind::kOther);
    }
    return kNoFailure;
  }
  DispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics};
  if (::SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &posix, sizeof posix) == 0) {
    FILE_DISPOSITION_INFO plain{};
    plain.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(h.get(), FileDispositionInfo, &plain, sizeof plain) == 0) return last_error();
  }
  if (::CloseHandle(h.release()) == 0) return last_error();
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return kInUseElsewhere;
  err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND ? kNoFailure : code_for_os_error(err, IoKind::kOther);
}
