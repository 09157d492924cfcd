// The console's terminal on POSIX: /dev/tty, whatever standard input and
// output are, written with the escape sequences of ECMA-48 and read byte by
// byte; its modes, and the screen put back after a stop.
#include "runtime/console_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/console.h"
#include "signals.h"
#include "system_call.h"
#include "terminal_mode.h"

namespace {

// What a previous program may have left switched on, put back to the plain
// screen the console writes on (setting no colours): the main screen, not a
// full-screen program's alternate one; mouse reports off in every mode;
// blink off, replace mode, the ASCII character set, the cursor shown, the
// whole screen as the scroll region, origin mode off; the numeric keypad
// (its 1 and 2 send digits again); then the tool's own key modes.
constexpr std::string_view kPlainScreen =
    "\x1b[?1049l"  // first: leaving the alternate screen restores a saved cursor
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[25m\x1b[4l\x1b(B\x0f\x1b[?25h\x1b[r\x1b[?6l"
    "\x1b>";

// The screen's bytes since it was cleared, kept so that it can be put back
// after a stop; a screen that has grown past this (a long run of marks) is
// put back only as far as the cursor.
constexpr std::size_t kScreenRecord = std::size_t{16} * 1024;

int g_tty = -1;
// The same terminal, opened again for reading without blocking: a stop
// between the wait for a key and its read discards what the wait saw, and a
// blocking read would then sleep through the continuation.
int g_keys_in = -1;
std::string g_screen;
bool g_screen_whole = true;
// What was put since the last flush; it starts at the cursor, where the
// last flush or move left it.
std::string g_pending;
// The first failed write since the last flush, which reports it.
FailureCode g_write_failure = kNoFailure;

void note_failure(FailureCode code) {
  if (g_write_failure == kNoFailure) g_write_failure = code;
}
int g_cursor_column = 1;
int g_cursor_row = 1;

// When the terminal last sent a byte: the end waits for what is still
// arriving only when something was.
using Clock = std::chrono::steady_clock;
Clock::time_point g_last_input{};  // long ago

void note_input() { g_last_input = Clock::now(); }

int ms_since_last_input() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_last_input).count();
  return ms < 60000 ? static_cast<int>(ms) : 60000;
}

// Every byte to `fd`: 0, or the code of the failure. A terminal that takes
// nothing is a broken one.
FailureCode write_all(int fd, std::string_view text) {
  const Transfer t = move_every_byte(text.size(), IoKind::kTerminal, [&](std::size_t done, std::size_t count) {
    return ::write(fd, text.data() + done, count);
  });
  if (t.complete(text.size())) return kNoFailure;
  return t.code != kNoFailure ? t.code : code_for_os_error(EIO, IoKind::kTerminal);
}

// macOS's poll() answers POLLNVAL for a terminal at once and never waits;
// once it does, the waits here use select() instead.
#if defined(MALDREK_WAIT_WITH_SELECT)
bool g_poll_refuses_terminal = true;
#else
bool g_poll_refuses_terminal = false;
#endif

// Waits up to `timeout_ms` (negative: without limit) for `fd` or `wake`
// (-1 for none) to be readable: 2 for `wake`, 1 for `fd`, 0 when the time
// ran out, -1 for a failure (errno set).
int wait_readable(int fd, int wake, int timeout_ms) {
  if (!g_poll_refuses_terminal) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, timeout_ms);
    if (ready <= 0) return ready;
    if (wake >= 0 && fds[1].revents != 0) return 2;
    if ((fds[0].revents & POLLNVAL) == 0) return 1;
    g_poll_refuses_terminal = true;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  if (wake >= 0) FD_SET(wake, &readable);
  struct timeval limit {
    timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000
  };
  const int ready =
      ::select((fd > wake ? fd : wake) + 1, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (ready <= 0) return ready;
  return wake >= 0 && FD_ISSET(wake, &readable) ? 2 : 1;
}

// The plain screen and the tool's key modes, on taking the terminal.
void set_plain_screen() {
  if (write_all(g_tty, kPlainScreen) == kNoFailure) write_all(g_tty, tool_key_modes());
}

// The sequence that puts the cursor at that cell.
std::string cursor_at(int column, int row) {
  char sequence[32];
  const int n = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
  return std::string(sequence, static_cast<std::size_t>(n));
}

// To the screen, and into its record.
FailureCode write_screen(std::string_view text) {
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
  if (!take_continued() || !reenter_tool_mode()) return;
  set_plain_screen();
  if (g_screen_whole) {
    write_all(g_tty, g_screen);
    return;
  }
  write_all(g_tty, cursor_at(g_cursor_column, g_cursor_row));
}

}  // namespace

void device_prepare_process() {
  // A closed standard descriptor would be the next file opened: users.dat
  // as descriptor 2 would receive a line meant for standard error.
  // The lowest free number is the one filled: they are looked at in order.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
  // No core file in the folder that holds the user data: a crash or a
  // SIGQUIT would write the records in memory there.
  struct rlimit no_core {};
  if (::getrlimit(RLIMIT_CORE, &no_core) == 0) {
    no_core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
}

void device_start(int& columns, int& rows) {
  install_signal_handlers();
  g_tty = resumed([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (g_tty >= 0) g_keys_in = resumed([] { return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  // The terminal's type says which key modes it takes: the tool asks the
  // terminal itself nothing, since an answer that came late would be typed
  // into the shell after the tool.
  if (g_tty < 0 || g_keys_in < 0 || !enter_tool_mode(g_tty, takes_newer_key_modes(std::getenv("TERM")))) {
    std::fprintf(stderr,
                 "maldrek-convert: no terminal to talk to (/dev/tty: %s); run it at a terminal. As the data's "
                 "owner, from a root shell: 'runuser -u OWNER -- maldrek-convert', 'sudo -u OWNER "
                 "maldrek-convert', 'su --pty -s /bin/sh OWNER -c maldrek-convert', or 'su - -s /bin/sh OWNER' "
                 "and then the command ('su OWNER -c' gives no terminal)\n",
                 std::strerror(errno));
    end_process(1);
  }
  set_plain_screen();
  struct winsize size {};
  if (::ioctl(g_tty, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col > 0) columns = size.ws_col;
    if (size.ws_row > 0) rows = size.ws_row;
  }
}

const char* break_key_name() { return "Ctrl-\\"; }

void device_clear() {
  g_screen.clear();
  g_screen_whole = true;
  note_failure(write_screen("\x1b[H\x1b[2J"));
  g_cursor_column = 1;
  g_cursor_row = 1;
}

void device_move(int column, int row) {
  note_failure(write_screen(cursor_at(column, row)));
  g_cursor_column = column;
  g_cursor_row = row;
}

// The terminal's cursor follows the text.
void device_put(int, int, std::string_view text) { g_pending.append(text); }

// Terminals defer the wrap after the last column (and some keep it across a
// bare LF), so the console wraps itself, at once; at the bottom the
// terminal scrolls.
void device_line_end(int, int, bool) { g_pending += "\r\n"; }

// In one write, the screen put back first if the process was stopped.
FailureCode device_flush(int column, int row) {
  resume_if_continued();
  note_failure(write_screen(g_pending));
  const FailureCode code = g_write_failure;
  g_write_failure = kNoFailure;
  g_pending.clear();
  g_cursor_column = column;
  g_cursor_row = row;
  return code;
}

// A terminal that is gone ends the process as a hang-up would.
int device_read_key_byte(int timeout_ms) {
  for (;;) {
    if (break_pending()) end_process(kBreakStatus);
    resume_if_continued();
    const int ready = wait_readable(g_keys_in, break_wake_fd(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) end_process(kTerminalGone);
    if (ready == 0) return kTimedOut;
    if (ready == 2) continue;  // the break or a continuation; acted on at the top
    unsigned char byte = 0;
    const ssize_t n = ::read(g_keys_in, &byte, 1);
    if (n == 1) {
      note_input();
      return byte;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    end_process(kTerminalGone);
  }
}

std::size_t device_take_typed(char* buffer, std::size_t size) {
  if (g_keys_in < 0) return 0;
  const ssize_t n = resumed([&] { return ::read(g_keys_in, buffer, size); });
  if (n <= 0) return 0;
  note_input();
  return static_cast<std::size_t>(n);
}

void device_discard_keys() { ::tcflush(g_tty, TCIFLUSH); }

// A paste longer than the terminal's queues goes on arriving after the tool
// has ended, and the shell would run it: while bytes are arriving (the last
// came within a burst's gap), they are read until the terminal has been
// quiet for a moment, for a few seconds at most. When none are, what is
// there is read at once and nothing is waited for.
void device_give_back() {
  constexpr int kArrivingMs = 50;  // closer than this, bytes are one stream: a person types slower
  constexpr int kQuietMs = 100;
  constexpr int kAtMostMs = 3000;
  const Clock::time_point started = Clock::now();
  char drained[4096];
  while (g_keys_in >= 0 && Clock::now() - started < std::chrono::milliseconds(kAtMostMs)) {
    const int since = ms_since_last_input();
    const int wait = since >= kArrivingMs ? 0 : kQuietMs - since;
    if (wait_readable(g_keys_in, -1, wait) != 1) break;
    if (::read(g_keys_in, drained, sizeof drained) <= 0) break;
    note_input();
  }
  restore_terminal_mode();
}

bool device_write_out(std::string_view text) { return write_all(STDOUT_FILENO, text) == kNoFailure; }

bool device_write_err(std::string_view text) { return write_all(STDERR_FILENO, text) == kNoFailure; }

void device_exit(int status) {
  if (status == kTerminalGone) end_as_signal(SIGHUP);
  std::exit(status);
}
