// Record files on Windows: positioned ReadFile and WriteFile (OVERLAPPED
// offsets on a synchronous handle), the file shared for reading only while
// the run holds it, so that no other writer comes in.
//
// No name is followed as a link (a reparse point fails as kSymbolicLink),
// and the only file ever written is one this run has just created itself.
//
// One error convention inside: every helper returns 0 or the failure code of
// what failed (a Win32 error turned into its code where it happened, or a
// code the runtime finds itself), and each operation leaves it pending once.
#include "runtime/record_file.h"

#include <aclapi.h>
#include <windows.h>

#include <string>

#include "os_error.h"
#include "runtime/pending_code.h"
#include "wide_name.h"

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
using Code = std::uint16_t;

void report(Code code) {
  if (code != 0) set_pending_code(code);
}

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

Code last_error(IoKind kind = IoKind::kOther) { return code_for_win32(::GetLastError(), kind); }

Code code_of(BOOL ok, IoKind kind = IoKind::kOther) { return ok != 0 ? 0 : last_error(kind); }

std::int64_t ticks(const LARGE_INTEGER& t) { return t.QuadPart; }

// Which file it is (volume and file index), its size, its times and its
// number of names.
Code stamp_of(HANDLE h, FileStamp& stamp, DWORD* names = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandle(h, &info) == 0) return last_error();
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0) return last_error();
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  stamp.modified_ns = ticks(basic.LastWriteTime) * 100;
  stamp.changed_ns = ticks(basic.ChangeTime) * 100;
  if (names != nullptr) *names = info.nNumberOfLinks;
  return 0;
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// What a failed CreateFileW means here: a folder answers "access denied".
Code open_failure(const std::wstring& name) {
  const unsigned long err = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return kIsFolder;
  }
  return code_for_win32(err, IoKind::kOther);
}

// Opens a plain file, never through a reparse point (a symbolic link or a
// junction); `access` and `disposition` as CreateFileW takes them. While
// the tool holds a file for writing only readers may share it.
Code open_plain(const char* name, DWORD access, DWORD disposition, HANDLE& h, FileStamp& stamp) {
  const DWORD share = (access & GENERIC_WRITE) != 0 ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  const std::wstring wide = wide_name(name);
  h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return disposition == CREATE_NEW && ::GetLastError() == ERROR_FILE_EXISTS ? kHoldsOtherData : open_failure(wide);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  Code code = ::GetFileType(h) == FILE_TYPE_DISK ? stamp_of(h, stamp) : kNotPlainFile;
  if (code == 0 && ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    code = kSymbolicLink;
  }
  if (code != 0) {
    ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
  return code;
}

// The identity of what the name leads to now, without opening it for data.
Code identity_of(const std::wstring& name, FileStamp& stamp, bool& found) {
  const HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const unsigned long err = ::GetLastError();
    found = !(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND);
    return found ? code_for_win32(err, IoKind::kOther) : 0;
  }
  found = true;
  const Code code = stamp_of(h, stamp);
  ::CloseHandle(h);
  return code;
}

Code name_check(const RecordFile& file) {
  FileStamp now;
  bool found = false;
  const Code code = identity_of(wide_name(file.name), now, found);
  if (code != 0) return code;
  return found && same_file(now, Access::opened_as(file)) ? 0 : kNoLongerNamed;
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
// code of the failure. The end of the file is no failure.
Code read_at(const RecordFile& file, void* buffer, std::size_t size, std::size_t& got) {
  auto* out = static_cast<char*>(buffer);
  const Transfer t = move_at_position(file, size, [&](std::size_t done, DWORD count, DWORD* n, OVERLAPPED* at) {
    return ::ReadFile(Access::handle(file), out + done, count, n, at);
  });
  got = t.done;
  return t.error == 0 || t.error == ERROR_HANDLE_EOF ? 0 : code_for_win32(t.error, IoKind::kRead);
}

HANDLE g_folder_lock = nullptr;  // held until the process ends

void open_file(RecordFile& file, DWORD access, std::uint16_t record_size) {
  HANDLE h = INVALID_HANDLE_VALUE;
  FileStamp stamp;
  const Code code = open_plain(file.name, access, OPEN_EXISTING, h, stamp);
  if (code == 0) Access::open(file, h, stamp, record_size);
  report(code);
}

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) {
  open_file(file, GENERIC_READ | GENERIC_WRITE, record_size);
}

void open_for_reading(RecordFile& file, std::uint16_t record_size) { open_file(file, GENERIC_READ, record_size); }

bool name_is_free(const RecordFile& file) {
  if (::GetFileAttributesW(wide_name(file.name).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const unsigned long err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
  report(code_for_win32(err, IoKind::kOther));
  return false;
}

// The new file gets the old file's access list where the process may set
// it; where it may not, the new file keeps what its folder gave it.
void create_file_like(RecordFile& file, std::uint16_t record_size, const RecordFile& model) {
  if (!require_open(model)) return;
  HANDLE h = INVALID_HANDLE_VALUE;
  FileStamp stamp;
  const Code code = open_plain(file.name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, h, stamp);
  if (code != 0) return report(code);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(Access::handle(model), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) == ERROR_SUCCESS) {
    ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
  }
  Access::open(file, h, stamp, record_size);
}

void require_sole_name(const RecordFile& file) {
  if (!require_open(file)) return;
  FileStamp stamp;
  DWORD names = 0;
  Code code = stamp_of(Access::handle(file), stamp, &names);
  if (code == 0 && names != 1) code = kLinkedFile;
  report(code);
}

// Nothing is written behind on Windows, so there is nothing to keep from
// waiting.
void reserve_records(RecordFile& file, RecordIndex) { require_open(file); }

// The holes of a sparse file are not looked for here: every record is read.
RecordIndex next_record_with_data(RecordFile&, RecordIndex n) { return n; }

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  LARGE_INTEGER size{};
  const Code code = code_of(::GetFileSizeEx(Access::handle(file), &size));
  report(code);
  return code == 0 ? static_cast<RecordIndex>(size.QuadPart) / file.record_size : 0;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  const bool addressable = n >= 0 && n <= INT64_MAX / file.record_size;
  if (addressable) Access::position(file) = n * file.record_size;
  report(addressable ? 0 : code_for_win32(ERROR_INVALID_PARAMETER, IoKind::kOther));
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  std::size_t got = 0;
  const Code code = read_at(file, buffer, file.record_size, got);
  if (code == 0 && got < file.record_size) set_pending_code(kShortRead);
  report(code);
  if (code == 0 && got == file.record_size) Access::position(file) += file.record_size;
}

std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return 0;
  std::size_t got = 0;
  const Code code = read_at(file, buffer, file.record_size, got);
  report(code);
  if (code != 0) return 0;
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
  if (t.error != 0) report(code_for_win32(t.error, IoKind::kWrite));
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  report(code_of(::FlushFileBuffers(Access::handle(file)), IoKind::kWrite));
}

// NTFS commits a name with its file's metadata in its own journal, and a
// folder cannot be flushed by itself: there is nothing more to do.
void sync_folder(const RecordFile&) {}

// One conversion per folder: a named mutex for the folder's identity (its
// volume and file index), held until the process ends.
void lock_folder(const RecordFile& file) {
  FileStamp folder;
  bool found = false;
  if (identity_of(folder_of(wide_name(file.name)), folder, found) != 0 || !found) return;  // no lock, as on Linux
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
  report(kAnotherRunHolds);
}

void require_still_named(const RecordFile& file) {
  if (!require_open(file)) return;
  report(name_check(file));
}

// The handle opened by open_existing shares the file for reading only: no
// other process can open it for writing while the run holds it, and one
// that has it open for writing already made that open fail.
void watch_for_writers(RecordFile& file) { require_still_named(file); }

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  FileStamp now;
  Code code = stamp_of(Access::handle(file), now);
  if (code == 0) {
    const FileStamp& then = Access::opened_as(file);
    const bool unchanged =
        now.size == then.size && now.modified_ns == then.modified_ns && now.changed_ns == then.changed_ns;
    code = unchanged ? name_check(file) : kChangedDuringRun;
    if (code == kNoLongerNamed) code = kChangedDuringRun;
  }
  report(code);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  report(code_of(::CloseHandle(Access::release(file))));
}

// A delete that Windows only marks (another process still has the file
// open) is no delete: the name must be gone.
void erase_file(const RecordFile& file) {
  const std::wstring name = wide_name(file.name);
  Code code = code_of(::DeleteFileW(name.c_str()));
  if (code == 0 && ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
    code = code_for_win32(ERROR_ACCESS_DENIED, IoKind::kOther);
  }
  report(code);
}
