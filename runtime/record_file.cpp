#include "runtime/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/os_error.h"
#include "runtime/pending_code.h"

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

// Opens for reading and writing, as a plain file only: a FIFO or a device
// under the name holds no records, and must neither be "converted" as an
// empty file nor block the open (hence O_NONBLOCK, which plain files ignore).
void open_into(RecordFile& file, int flags, mode_t mode, std::uint16_t record_size) {
  const int fd = open_resumed(file.name, flags | O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
  }
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    fail_with_errno(err, IoKind::kOther);
    return;
  }
  file.fd = fd;
  file.is_open = true;
  file.record_size = record_size;
  file.position = 0;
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

  bool holds(int for_fd, std::int64_t position, std::size_t size) const {
    return fd == for_fd && position >= start && static_cast<std::size_t>(position - start) + size <= length;
  }
  // After a write to the file or a close (whose number may be reused).
  void forget(int for_fd) {
    if (fd == for_fd) fd = -1;
  }
};

ReadAhead g_read_ahead;

// Reads the window from the handle's position on, as far as the file goes.
// False with the code pending when the system reports a failure.
bool fill_read_ahead(const RecordFile& file) {
  g_read_ahead.fd = -1;
  std::size_t got = 0;
  while (got < kReadAheadSize) {
    const ssize_t n = ::pread(file.fd, g_read_ahead.bytes.data() + got, kReadAheadSize - got,
                              static_cast<off_t>(file.position + static_cast<std::int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, IoKind::kRead);
      return false;
    }
    if (n == 0) break;  // the end of the file
    got += static_cast<std::size_t>(n);
  }
  g_read_ahead.fd = file.fd;
  g_read_ahead.start = file.position;
  g_read_ahead.length = got;
  return true;
}

std::string folder_of(const char* name) {
  const std::string path(name);
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) { open_into(file, 0, 0, record_size); }

void create_file(RecordFile& file, std::uint16_t record_size) {
  open_into(file, O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR, record_size);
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
  if (!g_read_ahead.holds(file.fd, file.position, file.record_size) && !fill_read_ahead(file)) return;
  const std::size_t at = static_cast<std::size_t>(file.position - g_read_ahead.start);
  if (g_read_ahead.length - at < file.record_size) {
    set_pending_code(kShortRead);
    return;
  }
  std::memcpy(buffer, g_read_ahead.bytes.data() + at, file.record_size);
  file.position += file.record_size;
}

void store_record(RecordFile& file, const void* buffer) {
  if (!require_open(file)) return;
  g_read_ahead.forget(file.fd);
  const auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < file.record_size) {
    const ssize_t n = ::pwrite(file.fd, in + done, file.record_size - done,
                               static_cast<off_t>(file.position + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno, IoKind::kWrite);
      return;
    }
    if (n == 0) {
      set_pending_code(kShortWrite);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  file.position += file.record_size;
}

void sync_file(RecordFile& file) {
  if (!require_open(file)) return;
  if (::fsync(file.fd) != 0) fail_with_errno(errno, IoKind::kWrite);
}

void sync_folder(const RecordFile& file) {
  const std::string folder = folder_of(file.name);
  const int fd = open_resumed(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
  }
  // A file system that cannot sync folders says EINVAL; there is nothing more
  // to be done for the name there, and refusing the run would help no one.
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
  if (!synced) fail_with_errno(errno, IoKind::kWrite);
  if (::close(fd) != 0 && errno != EINTR && synced) fail_with_errno(errno, IoKind::kOther);
}

void copy_permissions(const RecordFile& from, RecordFile& to) {
  if (!require_open(from) || !require_open(to)) return;
  struct stat source {};
  struct stat target {};
  if (::fstat(from.fd, &source) != 0 || ::fstat(to.fd, &target) != 0) {
    fail_with_errno(errno, IoKind::kOther);
    return;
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
  // On Linux the descriptor is gone even when close() is interrupted, so
  // EINTR is not a failure and must not be retried.
  if (::close(fd) != 0 && errno != EINTR) fail_with_errno(errno, IoKind::kOther);
}

void erase_file(const RecordFile& file) {
  if (::unlink(file.name) != 0) fail_with_errno(errno, IoKind::kOther);
}
