#include "read_ahead.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "system_call.h"
#include "write_behind.h"

namespace {

constexpr std::size_t kWindowSize = std::size_t{64} * 1024;
static_assert(kWindowSize >= UINT16_MAX, "the window holds a record of any size");

struct Window {
  int fd = -1;
  std::int64_t start = 0;
  std::size_t length = 0;
  std::array<char, kWindowSize> bytes;

  // Bytes a fill could not read: records that touch them are read alone, so
  // that a bad spot is not read again for every record near it.
  int unreadable_fd = -1;
  std::int64_t unreadable_from = 0;
  std::int64_t unreadable_to = 0;
  unsigned long last_use = 0;

  bool holds(int for_fd, std::int64_t position, std::size_t size) const {
    return fd == for_fd && position >= start && static_cast<std::size_t>(position - start) + size <= length;
  }
  bool touches_unreadable(int for_fd, std::int64_t position, std::size_t size) const {
    return unreadable_fd == for_fd && position < unreadable_to &&
           position + static_cast<std::int64_t>(size) > unreadable_from;
  }
};

Window g_window;

// What is read is read once, from the start to the end: the pages before the
// window are dropped from the page cache behind it, 4 MiB at a time.
constexpr std::int64_t kDropStep = std::int64_t{4} << 20;
int g_dropping_fd = -1;
std::int64_t g_dropped_to = 0;

void drop_what_was_read(int fd, std::int64_t position) {
  const std::int64_t behind = position / kDropStep * kDropStep;
  if (fd == g_dropping_fd && behind <= g_dropped_to) return;
  if (fd != g_dropping_fd && behind == 0) return;
  g_dropping_fd = fd;
  g_dropped_to = behind;
  drop_behind(fd, behind);
}

// As far as the file goes or as far as it can be read.
void fill(int fd, std::int64_t position) {
  const Transfer t = move_every_byte(kWindowSize, IoKind::kRead, [&](std::size_t done, std::size_t count) {
    return ::pread(fd, g_window.bytes.data() + done, count,
                   static_cast<off_t>(position + static_cast<std::int64_t>(done)));
  });
  if (t.code != kNoFailure) {
    g_window.unreadable_fd = fd;
    g_window.unreadable_from = position + static_cast<std::int64_t>(t.done);
    g_window.unreadable_to = position + static_cast<std::int64_t>(kWindowSize);
  }
  g_window.fd = fd;
  g_window.start = position;
  g_window.length = t.done;
  drop_what_was_read(fd, position);
}

}  // namespace

bool copy_from_read_ahead(int fd, std::int64_t position, std::size_t size, void* out) {
  if (!g_window.holds(fd, position, size)) {
    if (g_window.touches_unreadable(fd, position, size)) return false;
    fill(fd, position);
    if (!g_window.holds(fd, position, size)) return false;
  }
  std::memcpy(out, g_window.bytes.data() + (position - g_window.start), size);
  return true;
}

void forget_read_ahead(int fd) {
  if (g_dropping_fd == fd) g_dropping_fd = -1;
  if (g_window.fd == fd) g_window.fd = -1;
  if (g_window.unreadable_fd == fd) g_window.unreadable_fd = -1;
}
