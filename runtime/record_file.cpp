#include "runtime/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/os_error.h"
#include "runtime/pending_code.h"

// Files beyond 2 GiB on every target, 32-bit ones included.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

// open() resumed after a signal: the break only marks itself pending and is
// never a file failure.
int open_resumed(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }

// Opens for reading and writing, as a plain file only: a FIFO or a device
// under the name holds no records, and must neither be "converted" as an
// empty file nor block the open. Hence O_NONBLOCK, cleared once the file is
// known to be plain. A plain file answers O_NONBLOCK with EWOULDBLOCK only
// while another process holds a lease on it: that open waits for the lease.
// Returns the descriptor and fills `st`, or -1 with errno set.
int open_plain_file(const char* name, int flags, mode_t mode, struct stat& st) {
  flags |= O_RDWR | O_CLOEXEC | O_NOCTTY;
  int fd = open_resumed(name, flags | O_NONBLOCK, mode);
  if (fd < 0 && errno == EWOULDBLOCK) {
    if (::stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
      fd = open_resumed(name, flags, mode);
    } else {
      errno = EWOULDBLOCK;
    }
  }
  if (fd < 0) return -1;
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
  if (err == 0 && ::fcntl(fd, F_SETFL, 0) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void open_into(RecordFile& file, int fd, const struct stat& st, std::uint16_t record_size) {
  file.fd = fd;
  file.is_open = true;
  file.record_size = record_size;
  file.position = 0;
  file.opened_as = stamp_of(st);
}

// Whether the name still leads to the open file: 0, ENOENT when it leads
// nowhere or to another file, or the error that keeps it from being looked up.
int name_check(const RecordFile& file) {
  struct stat st {};
  if (::stat(file.name, &st) != 0) return errno;
  return same_file(stamp_of(st), file.opened_as) ? 0 : ENOENT;
}

// One read-ahead window, for the handle that reads: the run reads one file
// from start to end, so one large read serves many records. Its size is
// fixed, so memory stays the same whatever the size of the file, and it
// holds at least one record of any size.
constexpr std::size_t kReadAheadSize = std::size_t{64} * 1024;
static_assert(kReadAheadSize >= UINT16_MAX);

struct ReadAhead {
  int fd = -1;
  std::int64_t start = 0;
  std::size_t length = 0;
  std::array<char, kReadAheadSize> bytes;

  // Bytes a fill could not read: records there are read alone, so that a bad
  // spot is not read again for every record near it.
  int unreadable_fd = -1;
  std::int64_t unreadable_from = 0;
  std::int64_t unreadable_to = 0;

  bool holds(int for_fd, std::int64_t position, std::size_t size) const {
    return fd == for_fd && position >= start && static_cast<std::size_t>(position - start) + size <= length;
  }
  bool known_unreadable(int for_fd, std::int64_t position) const {
    return unreadable_fd == for_fd && position >= unreadable_from && position < unreadable_to;
  }
  // After a write to the file or a close (whose number may be reused).
  void forget(int for_fd) {
    if (fd == for_fd) fd = -1;
    if (unreadable_fd == for_fd) unreadable_fd = -1;
  }
};

ReadAhead g_read_ahead;

// Reads the window from the handle's position on, as far as the file goes or
// as far as it can be read: bytes that cannot be read end the window, and
// the fetch of a record beyond them reads that record alone.
void fill_read_ahead(const RecordFile& file) {
  g_read_ahead.fd = -1;
  std::size_t got = 0;
  while (got < kReadAheadSize) {
    const ssize_t n = ::pread(file.fd, g_read_ahead.bytes.data() + got, kReadAheadSize - got,
                              static_cast<off_t>(file.position + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_read_ahead.unreadable_fd = file.fd;
      g_read_ahead.unreadable_from = file.position + static_cast<std::int64_t>(got);
      g_read_ahead.unreadable_to = file.position + static_cast<std::int64_t>(kReadAheadSize);
    }
    if (n <= 0) break;  // the end of the file, or bytes that cannot be read
    got += static_cast<std::size_t>(n);
  }
  g_read_ahead.fd = file.fd;
  g_read_ahead.start = file.position;
  g_read_ahead.length = got;
}

// The record at the position read by itself: its own bytes decide.
bool read_record_alone(const RecordFile& file, void* buffer) {
  auto* out = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < file.record_size) {
    const ssize_t n = ::pread(file.fd, out + got, file.record_size - got,
                              static_cast<off_t>(file.position + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, IoKind::kRead);
      return false;
    }
    if (n == 0) {
      set_pending_code(kShortRead);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string folder_of(const char* name) {
  const std::string path(name);
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The folder that holds the file's name, opened for reading; -1 with the
// code pending when it cannot be.
int open_folder_of(const RecordFile& file) {
  const int fd = open_resumed(folder_of(file.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(errno, IoKind::kOther);
  return fd;
}

int g_folder_lock = -1;  // held open, and so locked, until the process ends

int fsync_resumed(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) {
  struct stat st {};
  const int fd = open_plain_file(file.name, 0, 0, st);
  if (fd < 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
  }
  open_into(file, fd, st, record_size);
}

// Opened without truncating, so that a name that leads to `keep` is found
// before anything is lost; emptied only then.
void create_file(RecordFile& file, std::uint16_t record_size, const RecordFile* keep) {
  struct stat st {};
  const int fd = open_plain_file(file.name, O_CREAT, S_IRUSR | S_IWUSR, st);
  int err = fd < 0 ? errno : 0;
  if (err == 0 && keep != nullptr && keep->is_open && same_file(stamp_of(st), keep->opened_as)) err = EEXIST;
  if (err == 0 && ::ftruncate(fd, 0) != 0) err = errno;
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    fail_with_errno(err, IoKind::kOther);
    return;
  }
  st.st_size = 0;
  open_into(file, fd, st, record_size);
}

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    fail_with_errno(errno, IoKind::kOther);
    return 0;
  }
  return static_cast<RecordIndex>(st.st_size) / file.record_size;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  if (n < 0 || n > INT64_MAX / file.record_size) {
    fail_with_errno(EINVAL, IoKind::kOther);
    return;
  }
  file.position = n * file.record_size;
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  if (!g_read_ahead.holds(file.fd, file.position, file.record_size) &&
      !g_read_ahead.known_unreadable(file.fd, file.position)) {
    fill_read_ahead(file);
  }
  if (g_read_ahead.holds(file.fd, file.position, file.record_size)) {
    std::memcpy(buffer, g_read_ahead.bytes.data() + (file.position - g_read_ahead.start), file.record_size);
  } else if (!read_record_alone(file, buffer)) {
    return;
  }
  file.position += file.record_size;
}

RecordIndex store_records(RecordFile& file, const void* buffer, RecordIndex count) {
  if (!require_open(file)) return 0;
  g_read_ahead.forget(file.fd);
  const auto* in = static_cast<const char*>(buffer);
  const std::size_t size = static_cast<std::size_t>(count) * file.record_size;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(file.fd, in + done, size - done, static_cast<off_t>(file.position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, IoKind::kWrite);
      break;
    }
    if (n == 0) {
      set_pending_code(kShortWrite);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  const auto whole = static_cast<RecordIndex>(done / file.record_size);
  file.position += whole * file.record_size;
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  if (fsync_resumed(file.fd) != 0) fail_with_errno(errno, IoKind::kWrite);
}

void sync_folder(const RecordFile& file) {
  const int fd = open_folder_of(file);
  if (fd < 0) return;
  // A file system that cannot sync folders says EINVAL; there is nothing more
  // to be done for the name there, and refusing the run would help no one.
  const bool synced = fsync_resumed(fd) == 0 || errno == EINVAL;
  if (!synced) fail_with_errno(errno, IoKind::kWrite);
  if (::close(fd) != 0 && errno != EINTR && synced) fail_with_errno(errno, IoKind::kOther);
}

// On the folder, not on a file: the lock must outlive the delete of
// "users.dat", and it must be the same lock whatever file a run opens.
void lock_folder(const RecordFile& file) {
  const int fd = open_folder_of(file);
  if (fd < 0) return;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    fail_with_errno(err, IoKind::kOther);
    return;
  }
  g_folder_lock = fd;
}

void require_still_named(const RecordFile& file) {
  if (!require_open(file)) return;
  const int err = name_check(file);
  if (err != 0) fail_with_errno(err, IoKind::kOther);
}

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
  }
  const FileStamp now = stamp_of(st);
  const FileStamp& then = file.opened_as;
  if (now.size != then.size || now.modified_ns != then.modified_ns || now.changed_ns != then.changed_ns) {
    fail_with_errno(EBUSY, IoKind::kOther);
    return;
  }
  // A name that leads nowhere or elsewhere: renamed away, deleted, replaced.
  const int err = name_check(file);
  if (err != 0) fail_with_errno(err == ENOENT ? EBUSY : err, IoKind::kOther);
}

void copy_owner_and_permissions(const RecordFile& from, RecordFile& to) {
  if (!require_open(from) || !require_open(to)) return;
  struct stat source {};
  struct stat target {};
  if (::fstat(from.fd, &source) != 0 || ::fstat(to.fd, &target) != 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
  }
  // Root (or a process with the right to change owners) gives the file to
  // the data's owner; an ordinary operator keeps it, and gives it the group
  // where the operator may. The owner comes first: a change of owner can
  // clear permission bits.
  if (source.st_uid != target.st_uid || source.st_gid != target.st_gid) {
    int rc = ::fchown(to.fd, source.st_uid, source.st_gid);
    if (rc != 0 && errno == EPERM && source.st_gid != target.st_gid)
      rc = ::fchown(to.fd, static_cast<uid_t>(-1), source.st_gid);
    if (rc != 0 && errno != EPERM) {
      fail_with_errno(errno, IoKind::kOther);
      return;
    }
  }
  const mode_t bits = source.st_mode & 0777;
  // Only the owner may change the bits; where they already agree, a file that
  // someone else owns is no reason to fail.
  if ((target.st_mode & 0777) == bits) return;
  if (::fchmod(to.fd, bits) != 0) fail_with_errno(errno, IoKind::kOther);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  const int fd = file.fd;
  g_read_ahead.forget(fd);
  file.fd = -1;
  file.is_open = false;
  // On Linux the descriptor is gone even when close() is interrupted: EINTR
  // is not a failure, and a retry would close nothing or another file.
  if (::close(fd) != 0 && errno != EINTR) fail_with_errno(errno, IoKind::kOther);
}

void erase_file(const RecordFile& file) {
  if (::unlink(file.name) != 0) fail_with_errno(errno, IoKind::kOther);
}
