#include "terminal_mode.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "system_call.h"

namespace {

constexpr cc_t kInterruptCharacter = 0x1C;  // Ctrl-\, so that Ctrl-C stays an ordinary key

// The settings the tool itself decides: whoever had the terminal and changed
// one of these made it raw or cooked on their own terms.
constexpr tcflag_t kToolLocal = ICANON | ECHO | IEXTEN | ISIG | NOFLSH;
constexpr tcflag_t kToolInput = IXON | ICRNL | ISTRIP | INLCR | IGNCR | PARMRK
#if defined(IUCLC)
                                | IUCLC  // no upper case folded to lower (Linux's, not POSIX's)
#endif
    ;
constexpr tcflag_t kToolOutput = OPOST;

int g_tty_fd = -1;
struct termios g_tool_modes {};
bool g_newer_key_modes = false;
// The operator's settings, which the signal handlers restore: written into
// the slot not in use and then published by its number (-1: nothing to
// restore), so that a handler never sees a half-written one.
struct termios g_saved[2]{};
std::atomic<int> g_saved_slot{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

// The settings to restore now (the published slot's, or the last published).
int g_last_slot = 0;
const struct termios& saved_modes() { return g_saved[g_last_slot]; }

void publish_saved(const struct termios& modes) {
  const int next = 1 - g_last_slot;
  g_saved[next] = modes;
  g_last_slot = next;
  g_saved_slot.store(next);
}

// TCSANOW: TCSAFLUSH would throw away keys typed ahead.
int set_modes(int fd, const struct termios& modes) {
  return resumed([&] { return ::tcsetattr(fd, TCSANOW, &modes); });
}

// The tool's modes over the operator's settings `modes`.
struct termios tool_modes_over(struct termios modes) {
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  modes.c_lflag |= ISIG | NOFLSH;  // NOFLSH: the break must not drop text already written
  // No flow control, and every byte as the terminal sent it: no stripping to
  // 7 bits (which turns the second byte of "ñ" into '1'), no CR or NL
  // translation, no parity marks, no case folding.
  modes.c_iflag &= ~kToolInput;
  modes.c_oflag &= ~kToolOutput;  // the console writes CR LF itself
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  modes.c_cc[VINTR] = kInterruptCharacter;
  modes.c_cc[VQUIT] = _POSIX_VDISABLE;
  // The operator's suspend character stays: a stop gives the terminal back
  // first, and the continuation takes it again.
  return modes;
}

bool same_tool_settings(const struct termios& a, const struct termios& b) {
  return (a.c_lflag & kToolLocal) == (b.c_lflag & kToolLocal) && (a.c_iflag & kToolInput) == (b.c_iflag & kToolInput) &&
         (a.c_oflag & kToolOutput) == (b.c_oflag & kToolOutput);
}

// What was changed in `now` outside the tool's own settings, taken into the
// operator's settings `saved`: the other flags as they are now, and each
// control character that is no longer the tool's.
void keep_changes(struct termios& saved, const struct termios& now, const struct termios& tool) {
  saved.c_lflag = (saved.c_lflag & kToolLocal) | (now.c_lflag & ~kToolLocal);
  saved.c_iflag = (saved.c_iflag & kToolInput) | (now.c_iflag & ~kToolInput);
  saved.c_oflag = (saved.c_oflag & kToolOutput) | (now.c_oflag & ~kToolOutput);
  saved.c_cflag = now.c_cflag;
  for (std::size_t k = 0; k < NCCS; ++k) {
    if (k == VMIN || k == VTIME) continue;  // the tool's read settings, no character
    if (now.c_cc[k] != tool.c_cc[k]) saved.c_cc[k] = now.c_cc[k];
  }
}

}  // namespace

bool takes_newer_key_modes(const char* term) {
  if (term == nullptr) return false;
  const std::string_view type(term);
  constexpr std::string_view kFamilies[] = {"xterm",   "rxvt",    "screen",  "tmux",    "kitty", "foot", "alacritty",
                                            "wezterm", "ghostty", "contour", "konsole", "gnome", "vte",  "st-"};
  for (const std::string_view family : kFamilies) {
    if (type.rfind(family, 0) == 0) return true;
  }
  return type == "st";
}

bool enter_tool_mode(int tty_fd, bool newer_key_modes) {
  struct termios modes {};
  if (::tcgetattr(tty_fd, &modes) != 0) return false;
  g_tty_fd = tty_fd;
  g_newer_key_modes = newer_key_modes;
  g_tool_modes = tool_modes_over(modes);
  // Published before switching: a signal arriving in between restores harmlessly.
  publish_saved(modes);
  if (set_modes(tty_fd, g_tool_modes) != 0) {
    const int err = errno;
    g_saved_slot.store(-1);
    errno = err;
    return false;
  }
  return true;
}

const char* tool_key_modes() { return g_newer_key_modes ? "\x1b[>0u\x1b[>4;0m\x1b[?2004h" : ""; }

bool reenter_tool_mode() {
  if (g_tty_fd < 0) return false;
  struct termios now {};
  if (::tcgetattr(g_tty_fd, &now) != 0) return false;
  // A SIGSTOP, which no handler sees, leaves the tool's modes in place.
  const bool taken = !same_tool_settings(now, g_tool_modes);
  struct termios saved = saved_modes();
  if (taken) {
    saved = now;
  } else {
    keep_changes(saved, now, g_tool_modes);
  }
  g_tool_modes = tool_modes_over(saved);
  publish_saved(saved);
  if (set_modes(g_tty_fd, g_tool_modes) != 0) g_saved_slot.store(-1);
  return taken;
}

void restore_terminal_mode() {
  const int slot = g_saved_slot.load();
  if (slot < 0) return;
  const int saved_errno = errno;
  // Keys typed while the tool was busy were meant for it, not for the shell
  // that reads the terminal next (where "echo LEAKED" and Enter would run).
  ::tcflush(g_tty_fd, TCIFLUSH);
  // The kitty flags found, modifyOtherKeys as the terminal starts, paste
  // marking off (a shell's line editor switches it on itself where it
  // wants it).
  static constexpr char kKeyModesBack[] = "\x1b[<u\x1b[>4m\x1b[?2004l";
  if (g_newer_key_modes) {
    [[maybe_unused]] const ssize_t ignored = ::write(g_tty_fd, kKeyModesBack, sizeof kKeyModesBack - 1);
  }
  if (set_modes(g_tty_fd, g_saved[slot]) == 0) g_saved_slot.store(-1);
  errno = saved_errno;
}
