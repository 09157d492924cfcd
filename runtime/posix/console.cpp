// The console on a POSIX terminal: /dev/tty, whatever standard input and
// output are.
#include "runtime/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os_error.h"
#include "runtime/key_decoder.h"
#include "signals.h"
#include "system_call.h"
#include "terminal_mode.h"

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;
constexpr int kTimedOut = -1;
constexpr int kBreakStatus = 255;
// No status of its own: the terminal is gone, and the process ends as the
// hang-up would end it.
constexpr int kHungUp = -SIGHUP;

// What a previous program may have left switched on, put back to the plain
// screen the console writes on (setting no colours): mouse reports off in
// every mode, the kitty keyboard flags popped and modifyOtherKeys off (both
// without a reply, and restoring nothing at the end); blink off, replace
// mode, the ASCII character set, the cursor shown, the whole screen as the
// scroll region, origin mode off; and bracketed paste on, so that a paste is
// told from typing (switched off again on every way out).
constexpr std::string_view kPlainScreen =
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[<99u\x1b[>4;0m"
    "\x1b[25m\x1b[4l\x1b(B\x0f\x1b[?25h\x1b[r\x1b[?6l"
    "\x1b[?2004h";

// The screen's bytes since it was cleared, kept so that it can be put back
// after a stop; a screen that has grown past this (a long run of marks) is
// put back only as far as the cursor.
constexpr std::size_t kScreenRecord = 16 * 1024;

int g_tty = -1;
int g_columns = kDefaultColumns;
int g_rows = kDefaultRows;
int g_column = 1;
int g_row = 1;
KeyDecoder g_keys;  // keeps a sequence's state from one byte to the next
std::string g_screen;
bool g_screen_whole = true;

// Every byte to `fd`; false with errno on failure. A terminal that takes
// nothing is a broken one.
bool write_all(int fd, std::string_view text) {
  const Transfer t = move_every_byte(
      text.size(), [&](std::size_t done, std::size_t count) { return ::write(fd, text.data() + done, count); });
  if (t.complete(text.size())) return true;
  errno = t.error != 0 ? t.error : EIO;
  return false;
}

// The sequence that puts the cursor at that cell.
std::string cursor_at(int column, int row) {
  char sequence[32];
  const int n = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
  return std::string(sequence, static_cast<std::size_t>(n));
}

// To the screen, and into its record.
bool write_screen(std::string_view text) {
  if (g_screen_whole && g_screen.size() + text.size() <= kScreenRecord) {
    g_screen.append(text);
  } else {
    g_screen_whole = false;
  }
  return write_all(g_tty, text);
}

// After the process was stopped and continued: the tool's modes again, and
// the screen as it was (or, past the record, the cursor where it was).
void resume_if_continued() {
  if (!take_continued()) return;
  reenter_tool_mode();
  write_all(g_tty, kPlainScreen);
  if (g_screen_whole) {
    write_all(g_tty, g_screen);
    return;
  }
  write_all(g_tty, cursor_at(g_column, g_row));
}

void advance_row() {
  g_column = 1;
  if (g_row < g_rows) ++g_row;  // at the bottom the terminal scrolls instead
}

// `text` with the wrap rule applied: terminals defer the wrap after the last
// column (and some keep it across a bare LF), so the console wraps itself,
// at once.
std::string laid_out(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out.push_back(c);
    if (++g_column > g_columns) {
      out += "\r\n";
      advance_row();
    }
  }
  return out;
}

bool write_laid_out(std::string_view text) {
  resume_if_continued();
  return write_screen(laid_out(text));
}

void act_on_pending_break() {
  if (break_pending()) end_process(kBreakStatus);
}

// The next byte from the terminal within `timeout_ms` (kWaitForever to wait
// without limit), or kTimedOut. A break arriving meanwhile is acted on; a
// terminal that is gone ends the process as a hang-up would.
int read_byte(int timeout_ms) {
  for (;;) {
    act_on_pending_break();
    resume_if_continued();
    struct pollfd fds[2] = {{g_tty, POLLIN, 0}, {break_wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, break_wake_fd() >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) end_process(kHungUp);
    if (ready == 0) return kTimedOut;
    if (fds[1].revents != 0) continue;  // the break or a continuation; acted on at the top
    unsigned char byte = 0;
    const ssize_t n = ::read(g_tty, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    end_process(kHungUp);
  }
}

void fail_write() { fail_with_errno(errno, IoKind::kWrite); }

}  // namespace

void start_console() {
  // No core file in the folder that holds the user data: a crash or a
  // SIGQUIT would write the records in memory there.
  struct rlimit no_core {};
  if (::getrlimit(RLIMIT_CORE, &no_core) == 0) {
    no_core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
  install_signal_handlers();
  g_tty = resumed([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (g_tty < 0 || !enter_tool_mode(g_tty)) {
    std::fprintf(stderr, "maldrek-convert: no terminal to talk to (/dev/tty: %s); run it at a terminal\n",
                 std::strerror(errno));
    end_process(1);
  }
  write_all(g_tty, kPlainScreen);
  struct winsize size {};
  if (::ioctl(g_tty, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col > 0) g_columns = size.ws_col;
    if (size.ws_row > 0) g_rows = size.ws_row;
  }
}

void clear_screen() {
  g_screen.clear();
  g_screen_whole = true;
  write_screen("\x1b[H\x1b[2J");
  g_column = 1;
  g_row = 1;
}

void move_cursor(int column, int row) {
  if (column < 1 || column > g_columns || row < 1 || row > g_rows) return;
  write_screen(cursor_at(column, row));
  g_column = column;
  g_row = row;
}

void put_text(std::string_view text) {
  if (!write_laid_out(text)) return fail_write();
  act_on_pending_break();
}

void put_progress(std::size_t marks) {
  if (marks > 0 && !write_laid_out(std::string(marks, '.'))) fail_write();
}

void act_on_break_at_mark() {
  if (!break_pending()) return;
  // The mark shows whatever happens to the terminal: the break ends the run
  // here either way.
  write_laid_out(".");
  act_on_pending_break();
}

void end_line() {
  resume_if_continued();
  if (!write_screen("\r\n")) return fail_write();
  advance_row();
  act_on_pending_break();
}

int get_key() {
  for (;;) {
    const int b = read_byte(g_keys.wait_ms());
    const int key = b == kTimedOut ? g_keys.time_out() : g_keys.feed(static_cast<unsigned char>(b));
    if (key == kNoKey) continue;
    if (key == kBreakKey) set_pending_break();
    act_on_pending_break();
    return key;
  }
}

void end_process(int status, std::string_view report) {
  if (break_pending()) {
    clear_pending_break();
    // Keys typed ahead of the break were meant for this run, not for the
    // shell; "^C" stands at the cursor whatever happens to the terminal.
    ::tcflush(g_tty, TCIFLUSH);
    write_laid_out("^C");
    write_all(g_tty, "\r\n");
    status = kBreakStatus;
    report = {};
  }
  restore_terminal_mode();
  // Standard output by a plain write: the report goes wherever standard
  // output goes, and one that cannot be written still leaves its status.
  if (!report.empty()) write_all(STDOUT_FILENO, report);
  if (status == kHungUp) {
    ::signal(SIGHUP, SIG_DFL);
    ::raise(SIGHUP);
    status = 128 + SIGHUP;
  }
  std::exit(status);
}
