// The Windows build on a console of its own under wine, driven through
// tests/windows/console_driver.exe: its cells and cursor read from the
// console's buffer, keys written into its input as a console writes them,
// the break delivered as a console delivers it.
//
// Where the Windows build is: $MALDREK_WINDOWS_BUILD (tests/run-windows.sh
// sets it, with wine's prefix); without it the tests say why they skip.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

// The folder of the Windows build, or empty when there is none to test.
std::string windows_build();
// windows_build()'s maldrek-convert.exe and its test helpers.
std::string windows_tool();
std::string windows_helper(const std::string& name);

// A key as the console's input holds it: its virtual-key code, its
// character (0 for none), Alt held or not.
struct ConsoleKey {
  unsigned virtual_key = 0;
  unsigned character = 0;
  bool alt = false;
};
ConsoleKey typed_character(char c);  // a character key, as typing it makes it
std::vector<ConsoleKey> typed_text(std::string_view text);

struct ConsoleScreen {
  Cursor cursor;                  // from 1, in the window
  std::vector<std::string> rows;  // the window's rows, trailing blanks removed
  std::string text() const;       // every row, for failure messages
};

class WineConsole {
 public:
  // The tool (with `arguments`) in `folder`, on an 80 x 25 console; its
  // standard output goes to a file of the test's own, not into `folder`,
  // or with `output_on_console` to the console itself.
  WineConsole(const std::string& folder, const std::vector<std::string>& arguments = {},
              bool output_on_console = false);
  ~WineConsole();
  WineConsole(const WineConsole&) = delete;
  WineConsole& operator=(const WineConsole&) = delete;

  bool started() const { return started_; }
  std::string standard_output() const;  // what the tool wrote there so far

  ConsoleScreen screen();
  // Reads the screen until `done` holds of it; false if it does not within
  // `limit` (a guard against hangs, not a timing).
  bool wait_until(const std::function<bool(const ConsoleScreen&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool wait_for_row(int row, std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool waiting_for_answer();  // the warning screen, the cursor behind the question

  // Keys written into the console's input in one go: one alone is a key
  // typed, many a paste.
  bool press(const std::vector<ConsoleKey>& keys);
  bool press(ConsoleKey key) { return press(std::vector<ConsoleKey>{key}); }
  // Waits until the tool has taken every key from the console's input.
  bool wait_until_keys_read();

  bool send_break();
  // The driver leaves the console, so that the tool is its only process (as
  // when a double-click started it), and attaches to it again.
  bool detach();
  bool attach();
  bool suspend();
  bool resume();
  bool kill();
  // The exit code, or -1 if it has not ended within `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::string ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(90));
  std::string answer_line(std::chrono::milliseconds limit);

  ScratchFolder output_;
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  std::string pending_;
  bool started_ = false;
};

// A Windows program of the build run under wine with no console, its
// standard input empty, in `folder`.
struct WineResult {
  int status = -1;
  std::string out;
  std::string err;
};
WineResult run_without_console(const std::string& folder, const std::vector<std::string>& command);

// A Windows program of the build started under wine in the background (no
// console); ended and waited for by the destructor.
class WineBackground {
 public:
  WineBackground(const std::string& folder, const std::vector<std::string>& command);
  ~WineBackground();
  WineBackground(const WineBackground&) = delete;
  WineBackground& operator=(const WineBackground&) = delete;
  // Waits for it to end; its exit status, or -1 if it does not within `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
};
