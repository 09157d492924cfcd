// Record files on Windows: positioned ReadFile and WriteFile (OVERLAPPED
// offsets on a synchronous handle), the file shared for reading only while
// the run holds it, so that no other writer comes in.
//
// One error convention inside: every helper returns 0 or the Win32 error of
// what failed, and each operation turns a failure into its code once.
#include "runtime/record_file.h"

#include <aclapi.h>
#include <windows.h>

#include <string>

#include "os_error.h"
#include "runtime/pending_code.h"
#include "wide_name.h"

// Failures the runtime finds itself, with the codes they have on Linux.
namespace {
constexpr unsigned long kNoLongerNamed = 2;      // the name leads elsewhere (ENOENT)
constexpr unsigned long kAnotherRunHolds = 11;   // another conversion holds the folder (EWOULDBLOCK)
constexpr unsigned long kChangedDuringRun = 16;  // written during the run (EBUSY)
constexpr unsigned long kSameFile = 17;          // users091.dat is users.dat (EEXIST)
constexpr unsigned long kNotPlain = 22;          // no plain file (EINVAL)
}  // namespace

struct RecordFileAccess {
  static HANDLE handle(const RecordFile& file) { return reinterpret_cast<HANDLE>(file.handle_); }
  static std::int64_t& position(RecordFile& file) { return file.position_; }
  static std::int64_t position(const RecordFile& file) { return file.position_; }
  static const FileStamp& opened_as(const RecordFile& file) { return file.opened_as_; }
  static void open(RecordFile& file, HANDLE h, const FileStamp& stamp, std::uint16_t record_size) {
    file.handle_ = reinterpret_cast<std::intptr_t>(h);
    file.position_ = 0;
    file.written_behind_ = 0;
    file.opened_as_ = stamp;
    file.record_size = record_size;
    file.is_open = true;
  }
  static HANDLE release(RecordFile& file) {
    const HANDLE h = handle(file);
    file.handle_ = -1;
    file.is_open = false;
    return h;
  }
};

namespace {

using Access = RecordFileAccess;

void report(unsigned long err, IoKind kind) {
  if (err != 0) fail_with_win32(err, kind);
}

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

unsigned long error_of(BOOL ok) { return ok != 0 ? 0 : ::GetLastError(); }

std::int64_t ticks(const LARGE_INTEGER& t) { return t.QuadPart; }

// Which file it is (volume and file index), its size and its times.
unsigned long stamp_of(HANDLE h, FileStamp& stamp) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandle(h, &info) == 0) return ::GetLastError();
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) return ::GetLastError();
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  stamp.modified_ns = ticks(basic.LastWriteTime) * 100;
  stamp.changed_ns = ticks(basic.ChangeTime) * 100;
  return 0;
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// Opens a plain file; `access` and `disposition` as CreateFileW takes them.
// While the tool holds a file for writing only readers may share it.
unsigned long open_plain(const char* name, DWORD access, DWORD disposition, HANDLE& h, FileStamp& stamp) {
  const DWORD share = (access & GENERIC_WRITE) != 0 ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  h = ::CreateFileW(wide_name(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  unsigned long err = ::GetFileType(h) == FILE_TYPE_DISK ? stamp_of(h, stamp) : kNotPlain;
  if (err != 0) {
    ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  return err;
}

// The identity of what the name leads to now, without opening it for data.
unsigned long identity_of(const std::wstring& name, FileStamp& stamp) {
  const HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  const unsigned long err = stamp_of(h, stamp);
  ::CloseHandle(h);
  return err;
}

unsigned long name_check(const RecordFile& file) {
  FileStamp now;
  const unsigned long err = identity_of(wide_name(file.name), now);
  if (err != 0) return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? kNoLongerNamed : err;
  return same_file(now, Access::opened_as(file)) ? 0 : kNoLongerNamed;
}

// How far a positioned read or write got: `done` bytes, then either the
// Win32 error or (error 0) a call that moved nothing.
struct Transfer {
  std::size_t done = 0;
  unsigned long error = 0;
};

// Calls `call(done, count, &moved, &at)` (a ReadFile or WriteFile of `count`
// bytes at `at`, the handle's position plus `done`) until `size` bytes have
// moved, one call moves nothing, or one fails.
template <typename Call>
Transfer move_at_position(const RecordFile& file, std::size_t size, Call call) {
  Transfer t;
  while (t.done < size) {
    OVERLAPPED at{};
    const auto offset = static_cast<std::uint64_t>(Access::position(file)) + t.done;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (call(t.done, static_cast<DWORD>(size - t.done), &n, &at) == 0) {
      t.error = ::GetLastError();
      break;
    }
    if (n == 0) break;
    t.done += n;
  }
  return t;
}

// Up to `size` bytes at the handle's position: how many were read, or the
// error. The end of the file is no error.
unsigned long read_at(const RecordFile& file, void* buffer, std::size_t size, std::size_t& got) {
  auto* out = static_cast<char*>(buffer);
  const Transfer t = move_at_position(file, size, [&](std::size_t done, DWORD count, DWORD* n, OVERLAPPED* at) {
    return ::ReadFile(Access::handle(file), out + done, count, n, at);
  });
  got = t.done;
  return t.error == ERROR_HANDLE_EOF ? 0 : t.error;
}

HANDLE g_folder_lock = nullptr;  // held until the process ends

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) {
  HANDLE h = INVALID_HANDLE_VALUE;
  FileStamp stamp;
  const unsigned long err = open_plain(file.name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, h, stamp);
  if (err == 0) Access::open(file, h, stamp, record_size);
  report(err, IoKind::kOther);
}

void open_for_reading(RecordFile& file, std::uint16_t record_size) {
  HANDLE h = INVALID_HANDLE_VALUE;
  FileStamp stamp;
  const unsigned long err = open_plain(file.name, GENERIC_READ, OPEN_EXISTING, h, stamp);
  if (err == 0) Access::open(file, h, stamp, record_size);
  report(err, IoKind::kOther);
}

bool plain_file_exists(const RecordFile& file) {
  const DWORD attributes = ::GetFileAttributesW(wide_name(file.name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void open_or_create(RecordFile& file, std::uint16_t record_size, const RecordFile* keep) {
  HANDLE h = INVALID_HANDLE_VALUE;
  FileStamp stamp;
  unsigned long err = open_plain(file.name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, h, stamp);
  if (err == 0 && keep != nullptr && keep->is_open && same_file(stamp, Access::opened_as(*keep))) err = kSameFile;
  if (err == 0) {
    Access::open(file, h, stamp, record_size);
  } else if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
  }
  report(err, IoKind::kOther);
}

void empty_file(RecordFile& file) {
  if (!require_open(file)) return;
  LARGE_INTEGER start{};
  unsigned long err = error_of(::SetFilePointerEx(Access::handle(file), start, nullptr, FILE_BEGIN));
  if (err == 0) err = error_of(::SetEndOfFile(Access::handle(file)));
  report(err, IoKind::kOther);
}

// Nothing is written behind on Windows, so there is nothing to keep from
// waiting.
void reserve_records(RecordFile&, RecordIndex) {}

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  LARGE_INTEGER size{};
  const unsigned long err = error_of(::GetFileSizeEx(Access::handle(file), &size));
  report(err, IoKind::kOther);
  return err == 0 ? static_cast<RecordIndex>(size.QuadPart) / file.record_size : 0;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  const bool addressable = n >= 0 && n <= INT64_MAX / file.record_size;
  if (addressable) Access::position(file) = n * file.record_size;
  report(addressable ? 0 : ERROR_INVALID_PARAMETER, IoKind::kOther);
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  std::size_t got = 0;
  const unsigned long err = read_at(file, buffer, file.record_size, got);
  if (err == 0 && got < file.record_size) set_pending_code(kShortRead);
  report(err, IoKind::kRead);
  if (err == 0 && got == file.record_size) Access::position(file) += file.record_size;
}

std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return 0;
  std::size_t got = 0;
  const unsigned long err = read_at(file, buffer, file.record_size, got);
  report(err, IoKind::kRead);
  if (err != 0) return 0;
  Access::position(file) += static_cast<std::int64_t>(got);
  return static_cast<std::uint16_t>(got);
}

RecordIndex store_records(RecordFile& file, const void* buffer, RecordIndex count) {
  if (!require_open(file)) return 0;
  const auto* in = static_cast<const char*>(buffer);
  const std::size_t size = static_cast<std::size_t>(count) * file.record_size;
  const Transfer t = move_at_position(file, size, [&](std::size_t done, DWORD length, DWORD* n, OVERLAPPED* at) {
    return ::WriteFile(Access::handle(file), in + done, length, n, at);
  });
  const auto whole = static_cast<RecordIndex>(t.done / file.record_size);
  Access::position(file) += whole * file.record_size;
  if (t.error == 0 && t.done < size) set_pending_code(kShortWrite);
  report(t.error, IoKind::kWrite);
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  report(error_of(::FlushFileBuffers(Access::handle(file))), IoKind::kWrite);
}

// NTFS commits a name with its file's metadata in its own journal, and a
// folder cannot be flushed by itself: there is nothing more to do.
void sync_folder(const RecordFile&) {}

// One conversion per folder: a named mutex for the folder's identity (its
// volume and file index), held until the process ends.
void lock_folder(const RecordFile& file) {
  FileStamp folder;
  if (identity_of(folder_of(wide_name(file.name)), folder) != 0) return;  // no identity: no lock, as on Linux
  const std::wstring name =
      L"Local\\maldrek-convert-" + std::to_wstring(folder.device) + L"-" + std::to_wstring(folder.inode);
  const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return;
  const DWORD taken = ::WaitForSingleObject(mutex, 0);
  if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
    g_folder_lock = mutex;
    return;
  }
  ::CloseHandle(mutex);
  report(kAnotherRunHolds, IoKind::kOther);
}

void require_still_named(const RecordFile& file) {
  if (!require_open(file)) return;
  report(name_check(file), IoKind::kOther);
}

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  FileStamp now;
  unsigned long err = stamp_of(Access::handle(file), now);
  if (err == 0) {
    const FileStamp& then = Access::opened_as(file);
    const bool unchanged =
        now.size == then.size && now.modified_ns == then.modified_ns && now.changed_ns == then.changed_ns;
    err = unchanged ? name_check(file) : kChangedDuringRun;
    if (err == kNoLongerNamed) err = kChangedDuringRun;
  }
  report(err, IoKind::kOther);
}

// The new file gets the old file's access list where the process may set
// it; where it may not, the new file keeps what its folder gave it.
void copy_owner_and_permissions(const RecordFile& from, RecordFile& to) {
  if (!require_open(from) || !require_open(to)) return;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(Access::handle(from), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  ::SetSecurityInfo(Access::handle(to), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  report(error_of(::CloseHandle(Access::release(file))), IoKind::kOther);
}

// A delete that Windows only marks (another process still has the file
// open) is no delete: the name must be gone.
void erase_file(const RecordFile& file) {
  const std::wstring name = wide_name(file.name);
  unsigned long err = error_of(::DeleteFileW(name.c_str()));
  if (err == 0 && ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) err = ERROR_ACCESS_DENIED;
  report(err, IoKind::kOther);
}
