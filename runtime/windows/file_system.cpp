// The record files' calls on Windows: positioned ReadFile and WriteFile
// (OVERLAPPED offsets on a synchronous handle), the file shared for reading
// only while the run holds it for writing, so that no other writer comes in;
// no name opened through a reparse point (a symbolic link or a junction).
#include "runtime/file_system.h"

#include <aclapi.h>
#include <windows.h>

#include <bit>
#include <string>

#include "runtime/os_error.h"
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

// What a failed CreateFileW means here: a folder answers "access denied".
FailureCode open_failure(const std::wstring& name, DWORD disposition) {
  const unsigned long err = ::GetLastError();
  if (disposition == CREATE_NEW && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) return kHoldsOtherData;
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return kIsFolder;
  }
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

}  // namespace

FailureCode os_open(const char* name, OpenMode mode, OsFile& file, FileStamp& stamp) {
  const DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == OpenMode::kCreateNew ? CREATE_NEW : OPEN_EXISTING;
  // While the tool holds a file for writing only readers may share it.
  const DWORD share = mode == OpenMode::kRead ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
  const std::wstring wide = wide_name(name);
  OwnedHandle h(::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return open_failure(wide, disposition);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  std::uint64_t names = 0;
  FailureCode code = ::GetFileType(h.get()) == FILE_TYPE_DISK ? stamp_of(h.get(), stamp, names) : kNotPlainFile;
  if (code == kNoFailure && ::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    code = kSymbolicLink;
  }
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

FailureCode os_reserve(OsFile, std::int64_t, std::int64_t) { return kNoFailure; }

// The holes of a sparse file are not looked for here: every record is read.
std::int64_t os_next_data(OsFile, std::int64_t offset) { return offset; }

// The new file gets the old file's access list where the process may set
// it; where it may not, the new file keeps what its folder gave it.
FailureCode os_copy_owner_and_bits(OsFile file, OsFile model) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle_of(model), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
    ::SetSecurityInfo(handle_of(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
  }
  return kNoFailure;
}

FailureCode os_sync(OsFile file) { return code_of(::FlushFileBuffers(handle_of(file)), IoKind::kWrite); }

// NTFS commits a name with its file's metadata in its own journal, and a
// folder cannot be flushed by itself: there is nothing more to do.
FailureCode os_sync_folder(const char*) { return kNoFailure; }

// One conversion per folder: a named mutex for the folder's identity (its
// volume and file index), held until the process ends.
FailureCode os_lock_folder(const char* name) {
  FileStamp folder;
  bool found = false;
  if (identity_of(folder_of(wide_name(name)), found, folder) != kNoFailure || !found) return kNoFailure;
  const std::wstring mutex_name =
      L"Local\\maldrek-convert-" + std::to_wstring(folder.device) + L"-" + std::to_wstring(folder.inode);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return kNoFailure;
  const DWORD taken = ::WaitForSingleObject(mutex, 0);
  if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
    g_folder_lock = mutex;
    return kNoFailure;
  }
  ::CloseHandle(mutex);
  return kAnotherRunHolds;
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
  return found && now.device == opened_as.device && now.inode == opened_as.inode ? kNoFailure : kNoLongerNamed;
}

bool os_writer_came() { return false; }

FailureCode os_close(OsFile file) { return code_of(::CloseHandle(handle_of(file))); }

// A delete that Windows only marks (another process still has the file
// open) is no delete: the name must be gone.
FailureCode os_remove(const char* name) {
  const std::wstring wide = wide_name(name);
  FailureCode code = code_of(::DeleteFileW(wide.c_str()));
  if (code == kNoFailure && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
    code = code_for_os_error(ERROR_ACCESS_DENIED, IoKind::kOther);
  }
  return code;
}
