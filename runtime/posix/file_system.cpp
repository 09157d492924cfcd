// The record files' calls on POSIX: descriptors, positioned reads and
// writes, a lease on "users.dat". What only Linux has (fallocate, leases,
// sync_file_range, ENOMEDIUM) stands behind a guard of its own; elsewhere
// the call does less, never something else.
#include "runtime/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "descriptor.h"
#include "folder_of.h"
#include "read_ahead.h"
#include "runtime/os_error.h"
#include "signals.h"
#include "system_call.h"
#include "write_behind.h"

// Files beyond 2 GiB on every target, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

int fd_of(OsFile file) { return static_cast<int>(file); }

// The code of the errno a call has just left.
FailureCode last_error(IoKind kind = IoKind::kOther) {
  return code_for_os_error(static_cast<unsigned long>(errno), kind);
}

// 0 for a call that returned 0, else the code of its errno.
FailureCode code_of(int rc, IoKind kind = IoKind::kOther) { return rc == 0 ? kNoFailure : last_error(kind); }

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

#if defined(__APPLE__)
#define MALDREK_MTIME st_mtimespec
#define MALDREK_CTIME st_ctimespec
#else
#define MALDREK_MTIME st_mtim
#define MALDREK_CTIME st_ctim
#endif

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                   nanoseconds(st.MALDREK_MTIME), nanoseconds(st.MALDREK_CTIME)};
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

int open_resumed(const char* name, int flags, mode_t mode = 0) {
  return resumed([&] { return ::open(name, flags, mode); });
}

int fstat_resumed(int fd, struct stat& st) {
  return resumed([&] { return ::fstat(fd, &st); });
}

// On Linux the descriptor is gone even when close() is interrupted: EINTR
// is not a failure, and a retry would close nothing or another file.
FailureCode close_descriptor(int fd) { return ::close(fd) == 0 || errno == EINTR ? kNoFailure : last_error(); }

// What an open's failure means here. O_NOFOLLOW answers a link with ELOOP
// (EMLINK on some BSDs). A plain file answers O_NONBLOCK with EWOULDBLOCK
// only while another process holds a lease on it: a blocking open would
// wait up to the kernel's lease-break time (45 s by default) with nothing
// on the screen, so that is reported instead.
FailureCode open_failure() {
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

// Opens an existing `name` as a plain file only: a FIFO or a device under
// the name holds no records, and must neither be "converted" as an empty
// file nor block the open. Hence O_NONBLOCK, cleared once the file is known
// to be plain.
FailureCode open_plain_file(const char* name, int flags, Descriptor& fd, struct stat& st) {
  Descriptor opened(open_resumed(name, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!opened.valid()) return open_failure();
  FailureCode code = code_of(fstat_resumed(opened.get(), st));
  if (code == kNoFailure && !S_ISREG(st.st_mode)) code = S_ISDIR(st.st_mode) ? kIsFolder : kNotPlainFile;
  if (code == kNoFailure) code = code_of(resumed([&] { return ::fcntl(opened.get(), F_SETFL, 0); }));
  if (code == kNoFailure) fd = Descriptor(opened.release());
  return code;
}

// A new file, readable by its owner only. O_EXCL never follows a link and
// never opens a file that is there.
FailureCode create_new_file(const char* name, Descriptor& fd, struct stat& st) {
  Descriptor created(
      open_resumed(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR));
  if (!created.valid()) return errno == EEXIST ? kHoldsOtherData : open_failure();
  const FailureCode code = code_of(fstat_resumed(created.get(), st));
  if (code == kNoFailure) fd = Descriptor(created.release());
  return code;
}

// The folder that holds the name, opened for reading: 0, the errno of a
// folder that may not be read (EACCES, EPERM: entered and written, not
// listed, mode 0300), or another errno.
int open_folder_of(const char* name, Descriptor& fd) {
  fd = Descriptor(open_resumed(folder_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? 0 : errno;
}

bool unreadable_folder(int err) { return err == EACCES || err == EPERM; }

int g_folder_lock = -1;  // held open, and so locked, until the process ends: never closed

// A read lease on `fd` (opened for reading only): the system refuses it
// while any process has the file open for writing, a writable shared
// mapping included, and breaks it when one opens it so later; the break
// is noticed by the signal handlers (lease_broken). Where no lease can be
// had (not the file's owner and no right to it, a file system without
// leases, a system without them), nothing changes.
FailureCode take_read_lease([[maybe_unused]] int fd) {
#if defined(F_SETLEASE)
  watch_lease(fd);
  if (resumed([&] { return ::fcntl(fd, F_SETLEASE, F_RDLCK); }) == 0) return kNoFailure;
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
      return kNoFailure;
    default:
      return code_for_os_error(static_cast<unsigned long>(err), IoKind::kOther);
  }
#else
  return kNoFailure;
#endif
}

}  // namespace

FailureCode os_open(const char* name, OpenMode mode, OsFile& file, FileStamp& stamp) {
  Descriptor fd;
  struct stat st {};
  const FailureCode code = mode == OpenMode::kCreateNew
                               ? create_new_file(name, fd, st)
                               : open_plain_file(name, mode == OpenMode::kRead ? O_RDONLY : O_RDWR, fd, st);
  if (code != kNoFailure) return code;
  stamp = stamp_of(st);
  file = fd.release();
  return kNoFailure;
}

FailureCode os_stamp(OsFile file, FileStamp& stamp, std::uint64_t& names) {
  struct stat st {};
  if (fstat_resumed(fd_of(file), st) != 0) return last_error();
  stamp = stamp_of(st);
  names = static_cast<std::uint64_t>(st.st_nlink);
  return kNoFailure;
}

FailureCode os_look_up(const char* name, bool& found, FileStamp& stamp) {
  struct stat st {};
  found = resumed([&] { return ::lstat(name, &st); }) == 0;
  if (found) {
    stamp = stamp_of(st);
    return kNoFailure;
  }
  // ENOTDIR: a part of the path is no folder, so nothing can stand there.
  return errno == ENOENT || errno == ENOTDIR ? kNoFailure : last_error();
}

// Served from the read-ahead window where it can (only a request's own
// bytes can fail it), else read by itself.
Transfer os_read_at(OsFile file, void* buffer, std::size_t size, std::int64_t offset) {
  const int fd = fd_of(file);
  if (copy_from_read_ahead(fd, offset, size, buffer)) return Transfer{size, kNoFailure};
  auto* out = static_cast<char*>(buffer);
  return move_every_byte(size, IoKind::kRead, [&](std::size_t done, std::size_t count) {
    return ::pread(fd, out + done, count, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

Transfer os_write_at(OsFile file, const void* buffer, std::size_t size, std::int64_t offset) {
  const int fd = fd_of(file);
  forget_read_ahead(fd);
  const auto* in = static_cast<const char*>(buffer);
  return move_every_byte(size, IoKind::kWrite, [&](std::size_t done, std::size_t count) {
    return ::pwrite(fd, in + done, count, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

void os_write_behind(OsFile file, std::int64_t from, std::int64_t to) { start_writing_behind(fd_of(file), from, to); }

FailureCode os_reserve([[maybe_unused]] OsFile file, [[maybe_unused]] std::int64_t offset,
                       [[maybe_unused]] std::int64_t length) {
#if defined(__linux__)
  const int fd = fd_of(file);
  // KEEP_SIZE: the size stays what has been written, so a run that ends
  // early never leaves a file that looks complete. The space is the disk's
  // again when the file is deleted.
  const int rc = resumed(
      [&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)); });
  // A file system that cannot set space aside writes as it always did.
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return kNoFailure;
  const FailureCode code = last_error();
  // What was set aside before the disk ran out is given back: a cut to the
  // file's own size changes no byte and keeps nothing past it.
  struct stat st {};
  if (fstat_resumed(fd, st) == 0) resumed([&] { return ::ftruncate(fd, st.st_size); });
  return code;
#else
  return kNoFailure;
#endif
}

std::int64_t os_next_data([[maybe_unused]] OsFile file, std::int64_t offset) {
#if defined(SEEK_DATA)
  const off_t data = ::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) return data;
  if (errno == ENXIO) return -1;  // no data from there to the end
#endif
  return offset;
}

// Root (or a process with the right to change owners) gives the file to
// the data's owner; an ordinary operator keeps it, and gives it the group
// where the operator may. The owner comes first: a change of owner can
// clear permission bits.
FailureCode os_copy_owner_and_bits(OsFile file, OsFile model) {
  const int fd = fd_of(file);
  struct stat source {};
  struct stat target {};
  if (fstat_resumed(fd_of(model), source) != 0 || fstat_resumed(fd, target) != 0) return last_error();
  if (source.st_uid != target.st_uid || source.st_gid != target.st_gid) {
    int rc = resumed([&] { return ::fchown(fd, source.st_uid, source.st_gid); });
    if (rc != 0 && errno == EPERM && source.st_gid != target.st_gid) {
      rc = resumed([&] { return ::fchown(fd, static_cast<uid_t>(-1), source.st_gid); });
    }
    if (rc != 0 && errno != EPERM) return last_error();
  }
  return code_of(resumed([&] { return ::fchmod(fd, source.st_mode & 0777); }));
}

// On macOS fsync leaves the data in the drive's own cache, where a power cut
// loses it: F_FULLFSYNC asks the drive to write it, and only a file system
// that cannot do that (its errors say so) falls back to fsync.
int sync_to_disk(int fd) {
#if defined(F_FULLFSYNC)
  if (resumed([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY && errno != EOPNOTSUPP) return -1;
#endif
  return resumed([&] { return ::fsync(fd); });
}

FailureCode os_sync(OsFile file) {
  const int fd = fd_of(file);
  stop_writing_behind(fd);
  return code_of(sync_to_disk(fd), IoKind::kWrite);
}

FailureCode os_sync_folder(const char* name) {
  Descriptor folder;
  const int err = open_folder_of(name, folder);
  if (unreadable_folder(err)) return kNoFailure;
  if (err != 0) return code_for_os_error(static_cast<unsigned long>(err), IoKind::kOther);
  // A file system that cannot sync folders says EINVAL; there is nothing
  // more to be done for the name there, and refusing the run helps no one.
  const int rc = sync_to_disk(folder.get());
  const FailureCode code = rc == 0 || errno == EINVAL ? kNoFailure : last_error(IoKind::kWrite);
  const FailureCode closed = close_descriptor(folder.release());
  return code != kNoFailure ? code : closed;
}

// On the folder, not on a file: the lock must outlive the delete of
// "users.dat", and it must be the same lock whatever file a run opens.
// Only a lock that another process holds refuses the run: a folder that
// cannot be read, or a file system without locks (NFS without local locks:
// ENOLCK, EOPNOTSUPP, EBADF, EINVAL), must not stop every conversion there.
FailureCode os_lock_folder(const char* name) {
  Descriptor folder;
  const int err = open_folder_of(name, folder);
  if (unreadable_folder(err)) return kNoFailure;
  if (err != 0) return code_for_os_error(static_cast<unsigned long>(err), IoKind::kOther);
  if (resumed([&] { return ::flock(folder.get(), LOCK_EX | LOCK_NB); }) == 0) {
    g_folder_lock = folder.release();
    return kNoFailure;
  }
  return errno == EWOULDBLOCK ? kAnotherRunHolds : kNoFailure;
}

// Linux refuses a read lease while any descriptor of the file is open for
// writing, this process's own included: the handle goes on with one opened
// for reading only, checked to be the same file.
FailureCode os_watch_for_writers(const char* name, OsFile& file, const FileStamp& opened_as) {
  Descriptor reading;
  struct stat st {};
  FailureCode code = open_plain_file(name, O_RDONLY, reading, st);
  if (code == kSymbolicLink || (code == kNoFailure && !same_file(stamp_of(st), opened_as))) code = kNoLongerNamed;
  if (code != kNoFailure) return code;
  const int writable = fd_of(file);
  forget_read_ahead(writable);
  code = close_descriptor(writable);
  file = reading.release();
  return code != kNoFailure ? code : take_read_lease(fd_of(file));
}

bool os_writer_came() { return lease_broken(); }

FailureCode os_close(OsFile file) {
  const int fd = fd_of(file);
  forget_read_ahead(fd);
  stop_writing_behind(fd);
  forget_lease(fd);
  return close_descriptor(fd);
}

FailureCode os_remove(const char* name) {
  return code_of(resumed([&] { return ::unlink(name); }));
}
