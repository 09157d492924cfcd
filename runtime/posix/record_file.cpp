// Record files on POSIX: positioned reads and writes on a descriptor.
//
// One error convention inside: every helper returns 0 or the errno of what
// failed, and each operation turns a failure into its code once, at its end.
#include "runtime/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "folder_of.h"
#include "os_error.h"
#include "read_ahead.h"
#include "runtime/pending_code.h"
#include "system_call.h"
#include "write_behind.h"

// Files beyond 2 GiB on every target, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

struct RecordFileAccess {
  static int fd(const RecordFile& file) { return static_cast<int>(file.handle_); }
  static std::int64_t& position(RecordFile& file) { return file.position_; }
  static std::int64_t position(const RecordFile& file) { return file.position_; }
  static const FileStamp& opened_as(const RecordFile& file) { return file.opened_as_; }
  static std::int64_t& written_behind(RecordFile& file) { return file.written_behind_; }
  static void open(RecordFile& file, int fd, const FileStamp& stamp, std::uint16_t record_size) {
    file.handle_ = fd;
    file.position_ = 0;
    file.written_behind_ = 0;
    file.opened_as_ = stamp;
    file.record_size = record_size;
    file.is_open = true;
  }
  // The descriptor the handle held, which is the caller's to close.
  static int release(RecordFile& file) {
    const int fd = static_cast<int>(file.handle_);
    file.handle_ = -1;
    file.is_open = false;
    return fd;
  }
};

namespace {

using Access = RecordFileAccess;

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// The ending of every operation: a failure's code pending, or nothing.
void report(int err, IoKind kind) {
  if (err != 0) fail_with_errno(err, kind);
}

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

int error_of(int rc) { return rc == 0 ? 0 : errno; }

int open_resumed(const char* name, int flags, mode_t mode = 0) {
  return resumed([&] { return ::open(name, flags, mode); });
}

// Opens for reading and writing, as a plain file only: a FIFO or a device
// under the name holds no records, and must neither be "converted" as an
// empty file nor block the open. Hence O_NONBLOCK, cleared once the file is
// known to be plain. A plain file answers O_NONBLOCK with EWOULDBLOCK only
// while another process holds a lease on it: that open waits for the lease.
int open_plain_file(const char* name, int flags, mode_t mode, int& fd, struct stat& st) {
  flags |= O_RDWR | O_CLOEXEC | O_NOCTTY;
  fd = open_resumed(name, flags | O_NONBLOCK, mode);
  if (fd < 0 && errno == EWOULDBLOCK) {
    if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return EWOULDBLOCK;
    fd = open_resumed(name, flags, mode);
  }
  if (fd < 0) return errno;
  int err = error_of(::fstat(fd, &st));
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0) err = error_of(::fcntl(fd, F_SETFL, 0));
  if (err != 0) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

// Whether the name still leads to the open file: 0, ENOENT when it leads
// nowhere or to another file, or the error that keeps it from being looked up.
int name_check(const RecordFile& file) {
  struct stat st {};
  if (::stat(file.name, &st) != 0) return errno;
  return same_file(stamp_of(st), Access::opened_as(file)) ? 0 : ENOENT;
}

// The folder that holds the file's name, opened for reading.
int open_folder_of(const RecordFile& file, int& fd) {
  fd = open_resumed(folder_of(file.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

// A folder the operator may write and enter but not read (mode 0300).
bool unreadable_folder(int err) { return err == EACCES || err == EPERM; }

int sync_descriptor(int fd) {
  return error_of(resumed([&] { return ::fsync(fd); }));
}

// On Linux the descriptor is gone even when close() is interrupted: EINTR
// is not a failure, and a retry would close nothing or another file.
int close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : errno; }

// Up to `size` bytes at the handle's position, read by themselves: only
// their own bytes decide.
Transfer read_alone(const RecordFile& file, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  const std::int64_t at = Access::position(file);
  return move_every_byte(size, [&](std::size_t done, std::size_t count) {
    return ::pread(Access::fd(file), out + done, count, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
  });
}

// Up to one record at the handle's position: from the read-ahead window, or
// read by itself where the window cannot serve it.
Transfer read_record(const RecordFile& file, void* buffer) {
  if (copy_from_read_ahead(Access::fd(file), Access::position(file), file.record_size, buffer)) {
    return Transfer{file.record_size, 0};
  }
  return read_alone(file, buffer, file.record_size);
}

int g_folder_lock = -1;  // held open, and so locked, until the process ends

// Every full 4 MiB stored since the last ask is handed to write-behind.
constexpr std::int64_t kWriteBehindStep = std::int64_t{4} << 20;

void write_behind(RecordFile& file) {
  std::int64_t& asked = Access::written_behind(file);
  const std::int64_t length = (Access::position(file) - asked) / kWriteBehindStep * kWriteBehindStep;
  if (length <= 0) return;
  start_writing_behind(Access::fd(file), asked, asked + length);
  asked += length;
}

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) {
  int fd = -1;
  struct stat st {};
  const int err = open_plain_file(file.name, 0, 0, fd, st);
  if (err == 0) Access::open(file, fd, stamp_of(st), record_size);
  report(err, IoKind::kOther);
}

void open_for_reading(RecordFile& file, std::uint16_t record_size) {
  struct stat st {};
  int fd = open_resumed(file.name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int err = fd < 0 ? errno : error_of(::fstat(fd, &st));
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0) {
    Access::open(file, fd, stamp_of(st), record_size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  report(err, IoKind::kOther);
}

bool plain_file_exists(const RecordFile& file) {
  struct stat st {};
  return ::stat(file.name, &st) == 0 && S_ISREG(st.st_mode);
}

// Opened without truncating, so that a name that leads to `keep` is found
// before anything is lost.
void open_or_create(RecordFile& file, std::uint16_t record_size, const RecordFile* keep) {
  int fd = -1;
  struct stat st {};
  int err = open_plain_file(file.name, O_CREAT, S_IRUSR | S_IWUSR, fd, st);
  if (err == 0 && keep != nullptr && keep->is_open && same_file(stamp_of(st), Access::opened_as(*keep))) err = EEXIST;
  if (err == 0) {
    Access::open(file, fd, stamp_of(st), record_size);
  } else if (fd >= 0) {
    ::close(fd);
  }
  report(err, IoKind::kOther);
}

void empty_file(RecordFile& file) {
  if (!require_open(file)) return;
  forget_read_ahead(Access::fd(file));
  stop_writing_behind(Access::fd(file));
  Access::written_behind(file) = 0;
  report(error_of(::ftruncate(Access::fd(file), 0)), IoKind::kOther);
}

void reserve_records(RecordFile& file, RecordIndex count) {
  if (!file.is_open || count <= 0 || count > (INT64_MAX - Access::position(file)) / file.record_size) return;
#if defined(__linux__)
  // KEEP_SIZE: the size stays what has been written, so a run that ends
  // early never leaves a file that looks complete. The space is the disk's
  // again when the file is emptied or deleted.
  resumed([&] {
    return ::fallocate(Access::fd(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(Access::position(file)),
                       static_cast<off_t>(count * file.record_size));
  });
#endif
}

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  struct stat st {};
  const int err = error_of(::fstat(Access::fd(file), &st));
  report(err, IoKind::kOther);
  return err == 0 ? static_cast<RecordIndex>(st.st_size) / file.record_size : 0;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  const bool addressable = n >= 0 && n <= INT64_MAX / file.record_size;
  if (addressable) Access::position(file) = n * file.record_size;
  report(addressable ? 0 : EINVAL, IoKind::kOther);
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  const Transfer t = read_record(file, buffer);
  if (t.error == 0 && !t.complete(file.record_size)) set_pending_code(kShortRead);
  report(t.error, IoKind::kRead);
  if (t.complete(file.record_size)) Access::position(file) += file.record_size;
}

std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return 0;
  const Transfer t = read_record(file, buffer);
  report(t.error, IoKind::kRead);
  if (t.error != 0) return 0;
  Access::position(file) += static_cast<std::int64_t>(t.done);
  return static_cast<std::uint16_t>(t.done);
}

RecordIndex store_records(RecordFile& file, const void* buffer, RecordIndex count) {
  if (!require_open(file)) return 0;
  const int fd = Access::fd(file);
  std::int64_t& position = Access::position(file);
  forget_read_ahead(fd);
  const auto* in = static_cast<const char*>(buffer);
  const std::size_t size = static_cast<std::size_t>(count) * file.record_size;
  const Transfer t = move_every_byte(size, [&](std::size_t done, std::size_t length) {
    return ::pwrite(fd, in + done, length, static_cast<off_t>(position + static_cast<std::int64_t>(done)));
  });
  const auto whole = static_cast<RecordIndex>(t.done / file.record_size);
  position += whole * file.record_size;
  if (t.error == 0 && !t.complete(size)) set_pending_code(kShortWrite);
  report(t.error, IoKind::kWrite);
  write_behind(file);
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  stop_writing_behind(Access::fd(file));
  report(sync_descriptor(Access::fd(file)), IoKind::kWrite);
}

void sync_folder(const RecordFile& file) {
  int fd = -1;
  int err = open_folder_of(file, fd);
  if (unreadable_folder(err)) return;
  if (err == 0) {
    // A file system that cannot sync folders says EINVAL; there is nothing
    // more to be done for the name there, and refusing the run helps no one.
    err = sync_descriptor(fd);
    if (err == EINVAL) err = 0;
    const int close_err = close_descriptor(fd);
    if (err != 0) {
      report(err, IoKind::kWrite);
      return;
    }
    err = close_err;
  }
  report(err, IoKind::kOther);
}

// On the folder, not on a file: the lock must outlive the delete of
// "users.dat", and it must be the same lock whatever file a run opens.
// Only a lock that another process holds refuses the run: a folder that
// cannot be read, or a file system without locks (NFS without local locks:
// ENOLCK, EOPNOTSUPP, EBADF, EINVAL), must not stop every conversion there.
void lock_folder(const RecordFile& file) {
  int fd = -1;
  int err = open_folder_of(file, fd);
  if (unreadable_folder(err)) return;
  if (err == 0) err = error_of(resumed([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }));
  if (err == 0) {
    g_folder_lock = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
  report(err == EWOULDBLOCK || fd < 0 ? err : 0, IoKind::kOther);
}

void require_still_named(const RecordFile& file) {
  if (!require_open(file)) return;
  report(name_check(file), IoKind::kOther);
}

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  struct stat st {};
  int err = error_of(::fstat(Access::fd(file), &st));
  if (err == 0) {
    const FileStamp now = stamp_of(st);
    const FileStamp& then = Access::opened_as(file);
    const bool unchanged =
        now.size == then.size && now.modified_ns == then.modified_ns && now.changed_ns == then.changed_ns;
    // A name that leads nowhere or elsewhere: renamed away, deleted, replaced.
    err = unchanged ? name_check(file) : EBUSY;
    if (err == ENOENT) err = EBUSY;
  }
  report(err, IoKind::kOther);
}

void copy_owner_and_permissions(const RecordFile& from, RecordFile& to) {
  if (!require_open(from) || !require_open(to)) return;
  struct stat source {};
  struct stat target {};
  int err = error_of(::fstat(Access::fd(from), &source));
  if (err == 0) err = error_of(::fstat(Access::fd(to), &target));
  // Root (or a process with the right to change owners) gives the file to
  // the data's owner; an ordinary operator keeps it, and gives it the group
  // where the operator may. The owner comes first: a change of owner can
  // clear permission bits.
  if (err == 0 && (source.st_uid != target.st_uid || source.st_gid != target.st_gid)) {
    err = error_of(::fchown(Access::fd(to), source.st_uid, source.st_gid));
    if (err == EPERM && source.st_gid != target.st_gid) {
      err = error_of(::fchown(Access::fd(to), static_cast<uid_t>(-1), source.st_gid));
    }
    if (err == EPERM) err = 0;
  }
  const mode_t bits = source.st_mode & 0777;
  // Only the owner may change the bits; where they already agree, a file that
  // someone else owns is no reason to fail.
  if (err == 0 && (target.st_mode & 0777) != bits) err = error_of(::fchmod(Access::fd(to), bits));
  report(err, IoKind::kOther);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  const int fd = Access::release(file);
  forget_read_ahead(fd);
  stop_writing_behind(fd);
  report(close_descriptor(fd), IoKind::kOther);
}

void erase_file(const RecordFile& file) { report(error_of(::unlink(file.name)), IoKind::kOther); }
