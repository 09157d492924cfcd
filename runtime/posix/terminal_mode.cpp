#include "terminal_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "system_call.h"

namespace {

constexpr cc_t kInterruptCharacter = 0x1C;  // Ctrl-\, so that Ctrl-C stays an ordinary key

int g_tty_fd = -1;
struct termios g_saved_modes {};
volatile sig_atomic_t g_modes_changed = 0;

// TCSANOW: TCSAFLUSH would throw away keys typed ahead.
int set_modes(int fd, const struct termios& modes) {
  return resumed([&] { return ::tcsetattr(fd, TCSANOW, &modes); });
}

}  // namespace

bool enter_tool_mode(int tty_fd) {
  struct termios modes {};
  if (::tcgetattr(tty_fd, &modes) != 0) return false;
  g_saved_modes = modes;
  g_tty_fd = tty_fd;

  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  modes.c_lflag |= ISIG | NOFLSH;  // NOFLSH: the break must not drop text already written
  // No flow control, and every byte as the terminal sent it: no stripping to
  // 7 bits (which turns the second byte of "ñ" into '1'), no CR or NL
  // translation, no parity marks.
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | ISTRIP | INLCR | IGNCR | PARMRK | IUCLC);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the console writes CR LF itself
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  modes.c_cc[VINTR] = kInterruptCharacter;
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  modes.c_cc[VSUSP] = _POSIX_VDISABLE;  // a stopped process would leave a raw terminal behind

  // Marked before switching: a signal arriving in between restores harmlessly.
  g_modes_changed = 1;
  if (set_modes(tty_fd, modes) != 0) {
    const int err = errno;
    g_modes_changed = 0;
    errno = err;
    return false;
  }
  return true;
}

void restore_terminal_mode() {
  if (!g_modes_changed) return;
  const int saved_errno = errno;
  // Keys typed while the tool was busy were meant for it, not for the shell
  // that reads the terminal next (where "echo LEAKED" and Enter would run).
  ::tcflush(g_tty_fd, TCIFLUSH);
  if (set_modes(g_tty_fd, g_saved_modes) == 0) g_modes_changed = 0;
  errno = saved_errno;
}
