#include "runtime/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/key_decoder.h"
#include "runtime/os_error.h"
#include "runtime/signals.h"
#include "runtime/terminal_mode.h"

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;
constexpr int kTimedOut = -1;

int g_tty = -1;
int g_columns = kDefaultColumns;
int g_rows = kDefaultRows;
int g_column = 1;
int g_row = 1;
KeyDecoder g_keys;  // keeps a sequence's state from one byte to the next

// Writes every byte, resuming after signals; false with errno on failure.
bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(g_tty, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a terminal that takes nothing is a broken one
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void advance_row() {
  g_column = 1;
  if (g_row < g_rows) ++g_row;  // at the bottom the terminal scrolls instead
}

// Appends `text` to `out` with the wrap rule applied: terminals defer the
// wrap after the last column (and some keep it across a bare LF), so the
// console wraps itself, at once.
void lay_out(std::string_view text, std::string& out) {
  for (const char c : text) {
    out.push_back(c);
    if (++g_column > g_columns) {
      out += "\r\n";
      advance_row();
    }
  }
}

bool write_laid_out(std::string_view text) {
  std::string out;
  lay_out(text, out);
  return write_all(out.data(), out.size());
}

// The terminal is gone (hung up, or closed): end as a hang-up would.
[[noreturn]] void end_for_hang_up() {
  restore_terminal_mode();
  ::signal(SIGHUP, SIG_DFL);
  ::raise(SIGHUP);
  std::_Exit(128 + SIGHUP);
}

// The next byte from the terminal within `timeout_ms` (kWaitForever to wait
// without limit), or kTimedOut. A break arriving meanwhile is acted on.
int read_byte(int timeout_ms) {
  for (;;) {
    act_on_pending_break();
    struct pollfd fds[2] = {{g_tty, POLLIN, 0}, {break_wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, break_wake_fd() >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      end_for_hang_up();
    }
    if (ready == 0) return kTimedOut;
    if (fds[1].revents != 0) continue;  // the break; acted on at the top
    unsigned char byte = 0;
    const ssize_t n = ::read(g_tty, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    end_for_hang_up();
  }
}

}  // namespace

void start_console() {
  install_signal_handlers();
  g_tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_tty < 0 || !enter_tool_mode(g_tty)) {
    std::fprintf(stderr, "maldrek-convert: no terminal to talk to (/dev/tty: %s); run it at a terminal\n",
                 std::strerror(errno));
    std::exit(1);
  }
  struct winsize size {};
  if (::ioctl(g_tty, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col > 0) g_columns = size.ws_col;
    if (size.ws_row > 0) g_rows = size.ws_row;
  }
}

void clear_screen() {
  static constexpr char kClear[] = "\x1b[H\x1b[2J";
  write_all(kClear, sizeof kClear - 1);
  g_column = 1;
  g_row = 1;
}

void move_cursor(int column, int row) {
  if (column < 1 || column > g_columns || row < 1 || row > g_rows) return;
  char sequence[32];
  const int n = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
  write_all(sequence, static_cast<std::size_t>(n));
  g_column = column;
  g_row = row;
}

void put_text(std::string_view text) {
  if (!write_laid_out(text)) {
    fail_with_errno(errno, IoKind::kWrite);
    return;
  }
  act_on_pending_break();
}

void put_progress(std::size_t marks) {
  if (marks == 0) return;
  if (!write_laid_out(std::string(marks, '.'))) fail_with_errno(errno, IoKind::kWrite);
}

void end_line() {
  if (!write_all("\r\n", 2)) {
    fail_with_errno(errno, IoKind::kWrite);
    return;
  }
  advance_row();
  act_on_pending_break();
}

int get_key() {
  for (;;) {
    const int b = read_byte(g_keys.wait_ms());
    const int key = b == kTimedOut ? g_keys.time_out() : g_keys.feed(static_cast<unsigned char>(b));
    if (key == kNoKey) continue;
    act_on_pending_break();
    return key;
  }
}

void act_on_pending_break() {
  if (!break_pending()) return;
  clear_pending_break();
  ::tcflush(g_tty, TCIFLUSH);
  // Shown at the cursor whatever happens to the terminal; nothing more can be
  // done about a failed write here.
  write_laid_out("^C");
  write_all("\r\n", 2);
  restore_terminal_mode();
  std::exit(255);
}

void end_process(int status) {
  act_on_pending_break();
  restore_terminal_mode();
  std::exit(status);
}
