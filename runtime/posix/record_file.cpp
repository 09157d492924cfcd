// Record files on POSIX: positioned reads and writes on a descriptor.
//
// The folder may belong to another account, and every name in it may have
// been put there by that account: no name is followed as a symbolic link,
// and the only file ever written is one this run has just created itself.
//
// One error convention inside: every helper returns 0 or the failure code of
// what failed (an errno turned into its code where it happened, or a code
// the runtime finds itself), and each operation leaves it pending once, at
// its end.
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
#include "signals.h"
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
  // Puts `fd` in place of the handle's descriptor, which is returned to the
  // caller to close; the position and the stamp stay.
  static int replace(RecordFile& file, int fd) {
    const int old = static_cast<int>(file.handle_);
    file.handle_ = fd;
    return old;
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
using Code = std::uint16_t;

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// The ending of every operation: a failure's code pending, or nothing.
void report(Code code) {
  if (code != 0) set_pending_code(code);
}

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

// The code of the errno a call has just left.
Code last_error(IoKind kind = IoKind::kOther) { return code_for_errno(errno, kind); }

// 0 for a call that returned 0, else the code of its errno.
Code code_of(int rc, IoKind kind = IoKind::kOther) { return rc == 0 ? 0 : last_error(kind); }

int open_resumed(const char* name, int flags, mode_t mode = 0) {
  return resumed([&] { return ::open(name, flags, mode); });
}

int fstat_resumed(int fd, struct stat& st) {
  return resumed([&] { return ::fstat(fd, &st); });
}

// The name itself, never what a link under it leads to.
int lstat_resumed(const char* name, struct stat& st) {
  return resumed([&] { return ::lstat(name, &st); });
}

// On Linux the descriptor is gone even when close() is interrupted: EINTR
// is not a failure, and a retry would close nothing or another file.
Code close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? 0 : last_error(); }

// What an open's failure means here. O_NOFOLLOW answers a link with ELOOP
// (EMLINK on some BSDs). A plain file answers O_NONBLOCK with EWOULDBLOCK
// only while another process holds a lease on it: a blocking open would
// wait up to the kernel's lease-break time (45 s by default) with nothing
// on the screen, so that is reported instead.
Code open_failure() {
  switch (errno) {
    case ELOOP:
    case EMLINK:
      return kSymbolicLink;
    case EWOULDBLOCK:
      return kInUseElsewhere;
    case EISDIR:
      return kIsFolder;
    default:
      return last_error();
  }
}

// Opens `name` with `flags` (O_RDONLY or O_RDWR, perhaps more), as a plain
// file only: a FIFO or a device under the name holds no records, and must
// neither be "converted" as an empty file nor block the open. Hence
// O_NONBLOCK, cleared once the file is known to be plain.
Code open_plain_file(const char* name, int flags, int& fd, struct stat& st) {
  fd = open_resumed(name, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return open_failure();
  Code code = code_of(fstat_resumed(fd, st));
  if (code == 0 && !S_ISREG(st.st_mode)) code = S_ISDIR(st.st_mode) ? kIsFolder : kNotPlainFile;
  if (code == 0) code = code_of(resumed([&] { return ::fcntl(fd, F_SETFL, 0); }));
  if (code != 0) {
    ::close(fd);
    fd = -1;
  }
  return code;
}

void open_file(RecordFile& file, int flags, std::uint16_t record_size) {
  int fd = -1;
  struct stat st {};
  const Code code = open_plain_file(file.name, flags, fd, st);
  if (code == 0) Access::open(file, fd, stamp_of(st), record_size);
  report(code);
}

// Whether the name still leads to the open file: 0, kNoLongerNamed when it
// leads nowhere or to another file, or the code of what keeps it from being
// looked up.
Code name_check(const RecordFile& file) {
  struct stat st {};
  if (lstat_resumed(file.name, st) != 0) return errno == ENOENT ? kNoLongerNamed : last_error();
  return same_file(stamp_of(st), Access::opened_as(file)) ? 0 : kNoLongerNamed;
}

// The folder that holds the file's name, opened for reading.
int open_folder_of(const RecordFile& file, int& fd) {
  fd = open_resumed(folder_of(file.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? errno : 0;
}

// A folder the operator may write and enter but not read (mode 0300).
bool unreadable_folder(int err) { return err == EACCES || err == EPERM; }

Code sync_descriptor(int fd, IoKind kind) {
  return code_of(resumed([&] { return ::fsync(fd); }), kind);
}

// The owner and group of `source` where the process may give them: root
// (or a process with the right to change owners) gives the file to the
// data's owner; an ordinary operator keeps it, and gives it the group where
// the operator may. Then the permission bits of `source`. The owner comes
// first: a change of owner can clear permission bits.
Code give_owner_and_bits(int fd, const struct stat& target, const struct stat& source) {
  if (source.st_uid != target.st_uid || source.st_gid != target.st_gid) {
    int rc = resumed([&] { return ::fchown(fd, source.st_uid, source.st_gid); });
    if (rc != 0 && errno == EPERM && source.st_gid != target.st_gid) {
      rc = resumed([&] { return ::fchown(fd, static_cast<uid_t>(-1), source.st_gid); });
    }
    if (rc != 0 && errno != EPERM) return last_error();
  }
  return code_of(resumed([&] { return ::fchmod(fd, source.st_mode & 0777); }));
}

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

Code transfer_code(const Transfer& t, IoKind kind) { return t.error == 0 ? 0 : code_for_errno(t.error, kind); }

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

// A read lease on `fd` (opened for reading only): the system refuses it
// while any process has the file open for writing, a writable shared
// mapping included, and breaks it when one opens it so later; the break
// is noticed by the signal handlers (lease_broken). Where no lease can be
// had (not the file's owner and no right to it, a file system without
// leases, a system without them), nothing changes.
Code take_read_lease([[maybe_unused]] int fd) {
#if defined(F_SETLEASE)
  watch_lease(fd);
  if (resumed([&] { return ::fcntl(fd, F_SETLEASE, F_RDLCK); }) == 0) return 0;
  const int err = errno;
  watch_lease(-1);
  switch (err) {
    case EAGAIN:
      return kChangedDuringRun;
    case EACCES:
    case EPERM:
    case EINVAL:
    case ENOLCK:
    case EOPNOTSUPP:
    case ENOSYS:
      return 0;
    default:
      return code_for_errno(err, IoKind::kOther);
  }
#else
  return 0;
#endif
}

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) { open_file(file, O_RDWR, record_size); }

void open_for_reading(RecordFile& file, std::uint16_t record_size) { open_file(file, O_RDONLY, record_size); }

bool name_is_free(const RecordFile& file) {
  struct stat st {};
  if (lstat_resumed(file.name, st) == 0) return false;
  // ENOTDIR: a part of the path is no folder, so nothing can stand there.
  if (errno == ENOENT || errno == ENOTDIR) return true;
  report(last_error());
  return false;
}

void create_file_like(RecordFile& file, std::uint16_t record_size, const RecordFile& model) {
  if (!require_open(model)) return;
  struct stat source {};
  Code code = code_of(fstat_resumed(Access::fd(model), source));
  if (code != 0) return report(code);
  // O_EXCL never follows a link and never opens a file that is there.
  const int fd =
      open_resumed(file.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
  if (fd < 0) return report(errno == EEXIST ? kHoldsOtherData : open_failure());
  struct stat st {};
  code = code_of(fstat_resumed(fd, st));
  if (code == 0) code = give_owner_and_bits(fd, st, source);
  if (code == 0) code = code_of(fstat_resumed(fd, st));
  if (code != 0) {
    ::close(fd);
    return report(code);
  }
  Access::open(file, fd, stamp_of(st), record_size);
}

void require_sole_name(const RecordFile& file) {
  if (!require_open(file)) return;
  struct stat st {};
  Code code = code_of(fstat_resumed(Access::fd(file), st));
  if (code == 0 && st.st_nlink != 1) code = kLinkedFile;
  report(code);
}

void reserve_records(RecordFile& file, RecordIndex count) {
  if (!require_open(file)) return;
  if (count <= 0 || count > (INT64_MAX - Access::position(file)) / file.record_size) return;
#if defined(__linux__)
  // KEEP_SIZE: the size stays what has been written, so a run that ends
  // early never leaves a file that looks complete. The space is the disk's
  // again when the file is deleted.
  const int rc = resumed([&] {
    return ::fallocate(Access::fd(file), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(Access::position(file)),
                       static_cast<off_t>(count * file.record_size));
  });
  // A file system that cannot set space aside writes as it always did.
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return;
  const Code code = last_error();
  // What was set aside before the disk ran out is given back: a cut to the
  // file's own size changes no byte and keeps nothing past it.
  struct stat st {};
  if (fstat_resumed(Access::fd(file), st) == 0) resumed([&] { return ::ftruncate(Access::fd(file), st.st_size); });
  report(code);
#endif
}

RecordIndex next_record_with_data(RecordFile& file, RecordIndex n) {
  if (!file.is_open || n < 0 || n > INT64_MAX / file.record_size) return n;
#if defined(SEEK_DATA)
  const off_t data = ::lseek(Access::fd(file), static_cast<off_t>(n * file.record_size), SEEK_DATA);
  if (data >= 0) return static_cast<RecordIndex>(data) / file.record_size;
  struct stat st {};
  // ENXIO: no data from there to the end.
  if (errno == ENXIO && fstat_resumed(Access::fd(file), st) == 0) {
    const RecordIndex end = (static_cast<RecordIndex>(st.st_size) + file.record_size - 1) / file.record_size;
    return end > n ? end : n;
  }
#endif
  return n;
}

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  struct stat st {};
  const Code code = code_of(fstat_resumed(Access::fd(file), st));
  report(code);
  return code == 0 ? static_cast<RecordIndex>(st.st_size) / file.record_size : 0;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  const bool addressable = n >= 0 && n <= INT64_MAX / file.record_size;
  if (addressable) Access::position(file) = n * file.record_size;
  report(addressable ? 0 : code_for_errno(EINVAL, IoKind::kOther));
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  const Transfer t = read_record(file, buffer);
  if (t.error == 0 && !t.complete(file.record_size)) set_pending_code(kShortRead);
  report(transfer_code(t, IoKind::kRead));
  if (t.complete(file.record_size)) Access::position(file) += file.record_size;
}

std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return 0;
  const Transfer t = read_record(file, buffer);
  report(transfer_code(t, IoKind::kRead));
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
  report(transfer_code(t, IoKind::kWrite));
  write_behind(file);
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  stop_writing_behind(Access::fd(file));
  report(sync_descriptor(Access::fd(file), IoKind::kWrite));
}

void sync_folder(const RecordFile& file) {
  int fd = -1;
  const int err = open_folder_of(file, fd);
  if (unreadable_folder(err)) return;
  if (err != 0) return report(code_for_errno(err, IoKind::kOther));
  // A file system that cannot sync folders says EINVAL; there is nothing
  // more to be done for the name there, and refusing the run helps no one.
  const int rc = resumed([&] { return ::fsync(fd); });
  const Code code = rc == 0 || errno == EINVAL ? 0 : last_error(IoKind::kWrite);
  const Code close_code = close_descriptor(fd);
  report(code != 0 ? code : close_code);
}

// On the folder, not on a file: the lock must outlive the delete of
// "users.dat", and it must be the same lock whatever file a run opens.
// Only a lock that another process holds refuses the run: a folder that
// cannot be read, or a file system without locks (NFS without local locks:
// ENOLCK, EOPNOTSUPP, EBADF, EINVAL), must not stop every conversion there.
void lock_folder(const RecordFile& file) {
  int fd = -1;
  const int err = open_folder_of(file, fd);
  if (unreadable_folder(err)) return;
  if (err != 0) return report(code_for_errno(err, IoKind::kOther));
  if (resumed([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    g_folder_lock = fd;
    return;
  }
  const bool held_by_another = errno == EWOULDBLOCK;
  ::close(fd);
  if (held_by_another) report(kAnotherRunHolds);
}

void require_still_named(const RecordFile& file) {
  if (!require_open(file)) return;
  report(name_check(file));
}

// Linux refuses a read lease while any descriptor of the file is open for
// writing, this process's own included: the handle goes on with one opened
// for reading only, checked to be the same file.
void watch_for_writers(RecordFile& file) {
  if (!require_open(file)) return;
  int fd = -1;
  struct stat st {};
  Code code = open_plain_file(file.name, O_RDONLY, fd, st);
  if (code == kSymbolicLink || (code == 0 && !same_file(stamp_of(st), Access::opened_as(file)))) {
    code = kNoLongerNamed;
  }
  if (code != 0) {
    if (fd >= 0) ::close(fd);
    return report(code);
  }
  const int writable = Access::replace(file, fd);
  forget_read_ahead(writable);
  code = close_descriptor(writable);
  report(code != 0 ? code : take_read_lease(fd));
}

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  struct stat st {};
  Code code = code_of(fstat_resumed(Access::fd(file), st));
  if (code == 0) {
    const FileStamp now = stamp_of(st);
    const FileStamp& then = Access::opened_as(file);
    const bool unchanged = now.size == then.size && now.modified_ns == then.modified_ns &&
                           now.changed_ns == then.changed_ns && !lease_broken();
    // A name that leads nowhere or elsewhere: renamed away, deleted, replaced.
    code = unchanged ? name_check(file) : kChangedDuringRun;
    if (code == kNoLongerNamed) code = kChangedDuringRun;
  }
  report(code);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  const int fd = Access::release(file);
  forget_read_ahead(fd);
  stop_writing_behind(fd);
  forget_lease(fd);
  report(close_descriptor(fd));
}

void erase_file(const RecordFile& file) {
  report(code_of(resumed([&] { return ::unlink(file.name); })));
}
