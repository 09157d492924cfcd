// The record files' calls on POSIX: descriptors, positioned reads and
// writes, a lease on "users.dat". What only Linux has (fallocate, leases,
// sync_file_range, ENOMEDIUM) stands behind a guard of its own; elsewhere
// the call does less, never something else.
#include "runtime/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif
#if defined(__APPLE__)
#include <sys/mount.h>  // statfs

#include <cstdio>  // renamex_np
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "descriptor.h"
#include "folder_of.h"
#include "lease.h"
#include "read_ahead.h"
#include "runtime/os_error.h"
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
  return FileStamp{static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   st.st_size,
                   nanoseconds(st.MALDREK_MTIME),
                   nanoseconds(st.MALDREK_CTIME),
                   static_cast<std::int64_t>(st.st_blocks) * 512};
}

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

#if defined(__linux__)
// Linux keeps a file's access list (POSIX ACL) as this extended attribute,
// in a form that is the same for every file system that has one.
constexpr const char* kAccessList = "system.posix_acl_access";

bool no_access_lists(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The new file gets exactly the access list of `model` (the file system's
// own bytes for it, copied whole), or none where `model` has none: an
// entry the folder's default list gave the new file would let someone read
// it who could not read the old data. A file system without access lists
// has only the bits.
FailureCode copy_access_list(int fd, int model) {
  char list[8192];
  const ssize_t size = resumed([&] { return ::fgetxattr(model, kAccessList, list, sizeof list); });
  if (size >= 0)
    return code_of(resumed([&] { return ::fsetxattr(fd, kAccessList, list, static_cast<std::size_t>(size), 0); }));
  if (no_access_lists(errno)) return kNoFailure;
  if (errno != ENODATA) return last_error();
  if (resumed([&] { return ::fremovexattr(fd, kAccessList); }) == 0) return kNoFailure;
  return errno == ENODATA || no_access_lists(errno) ? kNoFailure : last_error();
}
#else
FailureCode copy_access_list(int, int) { return kNoFailure; }
#endif

// Root (or a process with the right to change owners) gives the file to
// the data's owner; an ordinary operator keeps it, and gives it the group
// where the operator may. The owner comes first: a change of owner can
// clear permission bits. The bits come last, so that they are the model's
// whatever the access list's mask made them.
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
  const FailureCode code = copy_access_list(fd, fd_of(model));
  if (code != kNoFailure) return code;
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
  stop_writing_behind(writable);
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

namespace {

// Whether this process may add or remove names in `folder`: its right to
// change and enter it (a read-only disk and an immutable folder refuse it).
FailureCode may_change_folder(const std::string& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? kNoFailure : last_error();
}

// What a name's removal needs, asked without removing it: the right to
// change the folder, a sticky folder's rule (only the file's owner, the
// folder's or root may remove it), and neither the file nor the folder
// marked immutable or append-only (which even root may not remove from).
FailureCode may_remove(const char* name, int fd) {
  const std::string folder = folder_of(name);
  if (const FailureCode code = may_change_folder(folder); code != kNoFailure) return code;
  struct stat in {};
  struct stat file {};
  if (resumed([&] { return ::stat(folder.c_str(), &in); }) != 0 || fstat_resumed(fd, file) != 0) return last_error();
  const uid_t self = ::geteuid();
  if ((in.st_mode & S_ISVTX) != 0 && self != 0 && self != file.st_uid && self != in.st_uid) {
    return code_for_os_error(EPERM, IoKind::kOther);
  }
#if defined(FS_IOC_GETFLAGS)
  // ioctl's request is an unsigned long in glibc and an int in musl.
#if defined(__GLIBC__)
  constexpr auto kGetFlags = FS_IOC_GETFLAGS;
#else
  constexpr auto kGetFlags = static_cast<int>(FS_IOC_GETFLAGS);
#endif
  Descriptor folder_fd(open_resumed(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const int held : {fd, folder_fd.get()}) {
    int flags = 0;
    if (held >= 0 && ::ioctl(held, kGetFlags, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
      return code_for_os_error(EPERM, IoKind::kOther);
    }
  }
#elif defined(__APPLE__)
  constexpr auto kFixed = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
  if ((file.st_flags & kFixed) != 0 || (in.st_flags & kFixed) != 0) return code_for_os_error(EPERM, IoKind::kOther);
#endif
  return kNoFailure;
}

// Renames `from` to `to` unless `to` is taken (renameat2's RENAME_NOREPLACE,
// by its system call, which not every C library wraps). Where the file
// system cannot refuse a taken name itself, a name found free just before
// is taken with a plain rename.
int rename_unless_taken(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  const long rc = resumed([&] { return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kNoReplace); });
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return static_cast<int>(rc);
#elif defined(__APPLE__)
  return resumed([&] { return ::renamex_np(from, to, RENAME_EXCL); });
#endif
  struct stat st {};
  if (resumed([&] { return ::lstat(to, &st); }) == 0) {
    errno = EEXIST;
    return -1;
  }
  return resumed([&] { return ::rename(from, to); });
}

// 0 when the name leads to the file `identity`, kNoLongerNamed when to
// another or to nothing, or the code of a lookup that failed.
FailureCode name_leads_to(const char* name, const FileStamp& identity) {
  struct stat st {};
  if (resumed([&] { return ::lstat(name, &st); }) != 0) return errno == ENOENT ? kNoLongerNamed : last_error();
  return same_file(stamp_of(st), identity) ? kNoFailure : kNoLongerNamed;
}

}  // namespace

FailureCode os_may_create(const char* name) {
  const std::string folder = folder_of(name);
  if (const FailureCode code = may_change_folder(folder); code != kNoFailure) return code;
  struct statvfs disk {};
  if (resumed([&] { return ::statvfs(folder.c_str(), &disk); }) != 0) return kNoFailure;
  const auto entries = ::geteuid() == 0 ? disk.f_ffree : disk.f_favail;
  return disk.f_files != 0 && entries == 0 ? kNoRoom : kNoFailure;
}

namespace {

// The largest file the file system of `fs` holds where it has a limit of
// its own a conversion can meet: FAT keeps a file's size in 32 bits (vfat
// and msdos on Linux, msdos on macOS); -1 for the others.
std::int64_t largest_file_on(const struct statfs& fs) {
#if defined(__linux__)
  constexpr decltype(fs.f_type) kMsdosMagic = 0x4d44;  // MSDOS_SUPER_MAGIC: vfat and msdos
  if (fs.f_type == kMsdosMagic) return 0xFFFFFFFFLL;
#elif defined(__APPLE__)
  if (std::strcmp(fs.f_fstypename, "msdos") == 0) return 0xFFFFFFFFLL;
#endif
  return -1;
}

}  // namespace

std::int64_t os_largest_file(const char* name) {
  std::int64_t largest = -1;
  struct rlimit own {};
  if (::getrlimit(RLIMIT_FSIZE, &own) == 0 && own.rlim_cur != RLIM_INFINITY &&
      own.rlim_cur <= static_cast<rlim_t>(INT64_MAX)) {
    largest = static_cast<std::int64_t>(own.rlim_cur);
  }
  struct statfs fs {};
  const int rc = resumed([&] { return ::statfs(folder_of(name).c_str(), &fs); });
  const std::int64_t of_file_system = rc == 0 ? largest_file_on(fs) : -1;
  if (of_file_system >= 0 && (largest < 0 || of_file_system < largest)) largest = of_file_system;
  return largest;
}

std::int64_t os_free_room(const char* name) {
  struct statvfs disk {};
  if (resumed([&] { return ::statvfs(folder_of(name).c_str(), &disk); }) != 0) return -1;
  // Root may use the blocks a file system keeps back for it, as its run does.
  const auto blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  return static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(disk.f_frsize);
}

// The name goes first to a name of the run's own in the same folder, in one
// step that takes whatever file the name leads to at that moment; only when
// that is this very file is it removed. Another file found there (a newer
// users.dat, the converted file exchanged with it) is put back where it
// stood. A power cut at any point leaves the file under one of the two
// names or removed, never a file lost that was not this one.
FailureCode os_remove_own(const char* name, OsFile file, const FileStamp& identity, bool ask_only) {
  const auto closing = [file](FailureCode code) {
    const FailureCode closed = os_close(file);
    return code != kNoFailure ? code : closed;
  };
  if (ask_only) {
    const FailureCode code = name_leads_to(name, identity);
    return closing(code != kNoFailure ? code : may_remove(name, fd_of(file)));
  }
  std::string hidden;
  for (int n = 0;; ++n) {
    hidden = std::string(name) + ".removing";
    if (n > 0) hidden += "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (rename_unless_taken(name, hidden.c_str()) == 0) break;
    if (errno == ENOENT) return closing(kNoLongerNamed);
    if (errno != EEXIST || n == 100) return closing(last_error());
  }
  FailureCode code = name_leads_to(hidden.c_str(), identity);
  if (code == kNoFailure && resumed([&] { return ::unlink(hidden.c_str()); }) != 0) code = last_error();
  if (code != kNoFailure) {
    // Back under its own name, unless that has been taken meanwhile.
    rename_unless_taken(hidden.c_str(), name);
    return closing(code);
  }
  // A name given to it meanwhile keeps its data: not removed, then.
  struct stat st {};
  if (fstat_resumed(fd_of(file), st) != 0) return closing(last_error());
  return closing(st.st_nlink == 0 ? kNoFailure : kNoLongerNamed);
}
