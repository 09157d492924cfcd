#include "terminal_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "system_call.h"

namespace {

constexpr cc_t kInterruptCharacter = 0x1C;  // Ctrl-\, so that Ctrl-C stays an ordinary key

int g_tty_fd = -1;
struct termios g_saved_modes {};
struct termios g_tool_modes {};
volatile sig_atomic_t g_modes_changed = 0;
volatile sig_atomic_t g_pastes_marked_before = 0;

// The reply to the question about pastes, looked for in what the terminal
// sends: ESC [, then the parameter and intermediate bytes, then the final.
constexpr std::string_view kPastesMarked[] = {"?2004;1$", "?2004;3$"};  // set, permanently set
enum class Scan { kGround, kEscape, kSequence };
Scan g_scan = Scan::kGround;
char g_sequence[16];
std::size_t g_sequence_length = 0;

void scan(unsigned char byte) {
  switch (g_scan) {
    case Scan::kGround:
      if (byte == 0x1B) g_scan = Scan::kEscape;
      return;
    case Scan::kEscape:
      g_scan = byte == '[' ? Scan::kSequence : byte == 0x1B ? Scan::kEscape : Scan::kGround;
      g_sequence_length = 0;
      return;
    case Scan::kSequence:
      if (byte >= 0x20 && byte <= 0x3F) {
        if (g_sequence_length < sizeof g_sequence) g_sequence[g_sequence_length] = static_cast<char>(byte);
        ++g_sequence_length;
        return;
      }
      g_scan = byte == 0x1B ? Scan::kEscape : Scan::kGround;
      if (byte != 'y' || g_sequence_length > sizeof g_sequence) return;
      const std::string_view reply(g_sequence, g_sequence_length);
      if (reply.rfind("?2004;", 0) != 0) return;
      g_pastes_marked_before = reply == kPastesMarked[0] || reply == kPastesMarked[1];
      return;
  }
}

// TCSANOW: TCSAFLUSH would throw away keys typed ahead.
int set_modes(int fd, const struct termios& modes) {
  return resumed([&] { return ::tcsetattr(fd, TCSANOW, &modes); });
}

bool same_modes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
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
  modes.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | ISTRIP | INLCR | IGNCR | PARMRK);
#if defined(IUCLC)
  modes.c_iflag &= ~static_cast<tcflag_t>(IUCLC);  // no upper case folded to lower (Linux's, not POSIX's)
#endif
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the console writes CR LF itself
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  modes.c_cc[VINTR] = kInterruptCharacter;
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  // The operator's suspend character stays: a stop gives the terminal back
  // first, and the continuation takes it again.
  g_tool_modes = modes;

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

void note_terminal_input(const char* bytes, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) scan(static_cast<unsigned char>(bytes[k]));
}

bool reenter_tool_mode() {
  if (g_tty_fd < 0) return false;
  struct termios now {};
  if (::tcgetattr(g_tty_fd, &now) != 0) return false;
  // What the shell left is the operator's now, unless it is still the
  // tool's own (a SIGSTOP, which no handler sees, leaves the modes alone).
  const bool taken = !same_modes(now, g_tool_modes);
  if (taken) g_saved_modes = now;
  g_modes_changed = 1;
  if (set_modes(g_tty_fd, g_tool_modes) != 0) g_modes_changed = 0;
  return taken;
}

void restore_terminal_mode() {
  if (!g_modes_changed) return;
  const int saved_errno = errno;
  // Keys typed while the tool was busy were meant for it, not for the shell
  // that reads the terminal next (where "echo LEAKED" and Enter would run).
  ::tcflush(g_tty_fd, TCIFLUSH);
  // The kitty flags found, and modifyOtherKeys as the terminal starts; paste
  // marking off unless it was on (a shell's line editor switches it on
  // itself where it wants it).
  static constexpr char kKeyModesBack[] = "\x1b[<u\x1b[>4m";
  static constexpr char kPasteOff[] = "\x1b[?2004l";
  [[maybe_unused]] ssize_t ignored = ::write(g_tty_fd, kKeyModesBack, sizeof kKeyModesBack - 1);
  if (!g_pastes_marked_before) ignored = ::write(g_tty_fd, kPasteOff, sizeof kPasteOff - 1);
  if (set_modes(g_tty_fd, g_saved_modes) == 0) g_modes_changed = 0;
  errno = saved_errno;
}
