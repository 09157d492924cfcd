// Runs a program on a pseudo-terminal and reads its screen through libvterm,
// a real terminal emulator: rows, columns, the cursor and wrapping are what a
// terminal shows, not what the tests assume.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;

// The account an unprivileged run takes when the tests run as root.
inline constexpr uid_t kNobody = 65534;

struct Cursor {
  int column = 0;  // from 1
  int row = 0;     // from 1
  bool operator==(const Cursor&) const = default;
};

struct TerminalOptions {
  int columns = 80;
  int rows = 25;
  std::string folder = ".";   // the program's current folder
  bool unprivileged = false;  // when root, run it as nobody
  std::vector<gid_t> groups;  // the supplementary groups nobody keeps
  // Not empty: the program runs under a parent that holds the terminal's
  // session, ignores hang-ups and writes the program's wait status there.
  std::string parent_status_path;
  std::string stdout_path;              // empty: standard output is the terminal
  bool stdout_closed_pipe = false;      // standard output a pipe nobody reads
  std::vector<std::string> command;     // empty: the tool itself
  std::string typed_ahead;              // keys waiting before the program starts
  std::string term = "xterm-256color";  // TERM, as the emulator is one of the xterm family; empty: none
  int reply_delay_ms = 0;               // the emulator's replies sent this late, as over a slow link
};

class TerminalSession {
 public:
  explicit TerminalSession(TerminalOptions options);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  void type(std::string_view keys) const;
  // Types `keys`, however many the terminal's queue holds: whenever it is
  // full, reads a little of the program's output (about a batch of marks),
  // so that a program that writes while the keys wait moves on only as far
  // as the typing needs. As a terminal sends a long paste. What is left
  // untyped when the program ends is typed all the same, for what runs
  // after it; false if the terminal would not take it then either.
  bool type_as_it_reads(std::string_view keys);
  // Waits until the program has read every key typed so far.
  bool wait_until_keys_read();
  // Waits (without reading the screen) until the program sleeps in a write
  // to its terminal that the terminal has no room for: blocked until the
  // output is read. As the kernel tells it, not by a pause of any length.
  bool wait_until_blocked_on_output() const;
  // The same for another process on the terminal (a child of a shell).
  static bool blocked_on_output(pid_t pid);
  void send_signal(int sig) const;
  // Sets the terminal's modes, as another process on it may (stty, a shell
  // taking the terminal back), and writes `text` to its screen as such a
  // process would.
  void set_modes(const struct termios& modes) const;
  void write_as_another_process(std::string_view text) const;
  // Closes the terminal's master side, as a closed terminal window does.
  void hang_up();

  // Reads the program's output until `done` holds; false if it does not
  // within `limit` (a guard against hangs, not a timing).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for_row(int row, std::string_view text);
  // Waits up to `limit` for output and reads it, returning as soon as some
  // has come: a reader that wakes when a terminal emulator would.
  void read_output(std::chrono::milliseconds limit) { pump(static_cast<int>(limit.count())); }
  // Reads whatever output arrives for `duration`; the only reading that
  // happens is in these calls, so a program that writes much blocks between.
  void settle(std::chrono::milliseconds duration);

  std::string row(int row) const;  // trailing blanks removed
  // Where the row's cells stop being plain (bold, underlined, italic,
  // blinking, reversed, struck out or in another font); empty when none do.
  std::string odd_cells(int row) const;
  bool cursor_visible() const { return properties_.cursor_visible; }
  // A digit of the keypad pressed, as the emulator sends it in the keypad
  // mode the program left it in.
  void press_keypad_digit(int digit);
  // `text` pasted, as the emulator sends a paste: between the paste marks
  // only where a program has asked for them (bracketed paste).
  void paste(std::string_view text);
  // Whether the emulator would mark a paste now.
  bool brackets_pastes();

  struct Properties {
    bool cursor_visible = true;
  };
  std::string screen() const;  // every row, for failure messages
  Cursor cursor() const;
  const std::string& output() const { return output_; }  // every byte written so far

  bool running();
  // The exit status, 128 + N after signal N, or -1 if it had to be killed.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The status as waitpid gave it, once the program has ended.
  int wait_status() const { return wait_status_; }

  // The terminal's modes now, and as they were before the program started.
  struct termios modes() const;
  const struct termios& initial_modes() const { return initial_modes_; }

  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  void answer_queries();
  void send_due_replies();

  int master_ = -1;
  int slave_ = -1;  // held open so the terminal's modes outlive the program
  pid_t pid_ = -1;
  int status_ = -1;
  int wait_status_ = -1;

  bool exited_ = false;
  VTerm* vterm_ = nullptr;
  Properties properties_;
  std::string output_;
  int rows_;
  int columns_;
  int reply_delay_ms_;
  struct DelayedReply {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  std::vector<DelayedReply> delayed_replies_;
  struct termios initial_modes_ {};
};

// The path of the tool under test.
std::string tool_path();
// A copy of it that every account may run (the build folder may lie where
// other accounts cannot reach it).
const std::string& tool_path_for_other_users();

// The command that runs it: the path, behind the emulator that a build for
// another architecture runs it with.
std::vector<std::string> tool_command();

// The wait status `status` (as waitpid gives it) says that signal `sig`
// ended the process.
bool ended_by_signal(int status, int sig);

// True when the modes that the tool changes are as they were.
bool same_modes(const struct termios& a, const struct termios& b);
