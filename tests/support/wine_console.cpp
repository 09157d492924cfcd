/*
 * Drives a Windows program under wine from a Linux test, in three ways: on a console, without one
 * to its end, or in the background. All three start through spawn_wine. For the console case a
 * helper program sits between test and tool: WineConsole writes it one command per line through a
 * pipe and reads its answers, line by line, from another. Every console operation goes through
 * ask(), and the waits are loops that ask again until a condition holds or a deadline passes. The
 * destructors end and reap what was started, so no process outlives its object.
 */
#include "tests/support/wine_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/dialogue.h"
#include "tests/support/scratch_folder.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kEscapeKey = 0x1B;
constexpr unsigned kReturnKey = 0x0D;

// `command` under wine in `folder`, in a session of its own: no terminal,
// so wine gives it no console. -1 if it could not be started.
pid_t spawn_wine(const std::string& folder, const std::vector<std::string>& command, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across the exec, while descriptors opened with O_CLOEXEC
  // close. The child thus gets 0, 1 and 2 but not the test's own pipe ends.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> words{"wine"};
  words.insert(words.end(), command.begin(), command.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into the strings of `words`, which must not change from here until the
  // spawn has returned.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "wine", &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The exit status of `pid`, or -1 if it does not end within `limit`.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // The process is reaped at this point, so its pid must not be used again. A death by signal is
    // reported as a shell does it: SIGKILL, 9, gives 137.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Tested after waitpid, so even a limit of zero looks at the process once.
    if (done < 0 || Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Allows 10 seconds for an orderly end before killing. The second wait may block, since SIGKILL
// cannot be caught or ignored.
void end_and_reap(pid_t pid) {
  if (pid <= 0) return;
  if (wait_for_exit(pid, 10s) < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int open_null() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

}  // namespace

std::string windows_build() {
  const char* build = std::getenv("MALDREK_WINDOWS_BUILD");
  return build != nullptr ? build : "";
}

std::string windows_tool() { return windows_build() + "/maldrek-convert.exe"; }

std::string windows_helper(const std::string& name) { return windows_build() + "/tests/" + name + ".exe"; }

ConsoleKey typed_character(char c) {
  // std::isalnum and std::toupper are undefined for negative values, which a plain char above 0x7F
  // can have.
  const auto u = static_cast<unsigned char>(c);
  unsigned vk = 0;
  // Letters share one virtual key for both cases, the code of the capital: 'a' becomes key 0x41
  // with character 0x61. Punctuation keeps key 0 and is carried by its character alone.
  if (std::isalnum(u) != 0) vk = static_cast<unsigned>(std::toupper(u));
  if (c == ' ') vk = 0x20;
  if (c == '\r') vk = kReturnKey;
  if (c == '\x1b') vk = kEscapeKey;
  return ConsoleKey{vk, u, false};
}

std::vector<ConsoleKey> typed_text(std::string_view text) {
  std::vector<ConsoleKey> keys;
  for (const char c : text) keys.push_back(typed_character(c));
  return keys;
}

std::string ConsoleScreen::text() const {
  std::string all = "cursor at column " + std::to_string(cursor.column) + ", row " + std::to_string(cursor.row) + "\n";
  for (const auto& row : rows) all += "|" + row + "\n";
  return all;
}

WineConsole::WineConsole(const std::string& folder, const std::vector<std::string>& arguments, bool output_on_console) {
  int to_driver[2];
  int from_driver[2];
  if (::pipe2(to_driver, O_CLOEXEC) != 0 || ::pipe2(from_driver, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The driver's arguments in order: where standard output goes ("-" for the console), the tool,
  // then the tool's own arguments.
  std::vector<std::string> command{windows_helper("console_driver"),
                                   output_on_console ? std::string("-") : output_.file("stdout"), windows_tool()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const int null = open_null();
  pid_ = spawn_wine(folder, command, to_driver[0], from_driver[1], null);
  ::close(null);
  ::close(to_driver[0]);
  ::close(from_driver[1]);
  // The driver's ends are closed on this side by now. Otherwise the read in answer_line() could
  // never see end of file after the driver has gone.
  commands_ = to_driver[1];
  answers_ = from_driver[0];
  // rfind with position 0 tests for a prefix. If the greeting does not come, the object still
  // exists, but ask() returns an empty string at once, so a test should check started() first.
  started_ = pid_ > 0 && answer_line(90s).rfind("started ", 0) == 0;
}

WineConsole::~WineConsole() {
  // A closed command pipe ends the driver, and the tool with it.
  if (commands_ >= 0) ::close(commands_);
  if (answers_ >= 0) ::close(answers_);
  // output_ is destroyed after this body, so the folder with the captured output is still there
  // while the driver ends.
  end_and_reap(pid_);
}

std::string WineConsole::standard_output() const { return file_text(output_.file("stdout")); }

// Bytes read past the newline stay in pending_ for the next call: after "cursor 1 2\r\nrow a" the
// result is "cursor 1 2" and "row a" is kept. An empty result can mean an empty line, a timeout, a
// read error or end of file.
std::string WineConsole::answer_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    pollfd ready{answers_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline test above decides
    // whether to give up.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(answers_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string WineConsole::ask(const std::string& command, std::chrono::milliseconds limit) {
  if (!started_) return "";
  const std::string line = command + "\n";
  if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  return answer_line(limit);
}

ConsoleScreen WineConsole::screen() {
  ConsoleScreen screen;
  const std::string cursor = ask("screen");
  // Without a cursor line the screen is returned with no rows, so conditions passed to
  // wait_until() must cope with that.
  if (std::sscanf(cursor.c_str(), "cursor %d %d", &screen.cursor.column, &screen.cursor.row) != 2) return screen;
  // The first line that is not a row ends the list and is consumed here. Left unread, it would be
  // taken for the answer to the next command.
  for (std::string line = answer_line(10s); line.rfind("row ", 0) == 0; line = answer_line(10s)) {
    std::string row = line.substr(4);
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole row
    // is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    screen.rows.push_back(row);
  }
  return screen;
}

bool WineConsole::wait_until(const std::function<bool(const ConsoleScreen&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The condition is tried before the deadline is tested, so it is checked at least once
    // whatever the limit.
    if (done(screen())) return true;
    if (!started_ || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool WineConsole::wait_for_row(int row, std::string_view text, std::chrono::milliseconds limit) {
  return wait_until(
      [&](const ConsoleScreen& now) {
        // Rows count from 1, so row 8 is rows[7]. The size is compared first because a failed read
        // gives no rows.
        return row >= 1 && row <= static_cast<int>(now.rows.size()) &&
               now.rows[static_cast<std::size_t>(row - 1)] == text;
      },
      limit);
}

bool WineConsole::waiting_for_answer() {
  return wait_until([](const ConsoleScreen& now) {
    if (now.rows.size() < kWarningScreen.size() || now.cursor != kBehindQuestion) return false;
    for (std::size_t i = 0; i < kWarningScreen.size(); ++i) {
      if (now.rows[i] != kWarningScreen[i]) return false;
    }
    return true;
  });
}

bool WineConsole::press(const std::vector<ConsoleKey>& keys) {
  // Each key is sent as key:character:alt in decimal. Typing 'a' and then Return gives "keys
  // 65:97:0 13:13:0".
  std::string command = "keys";
  for (const auto& key : keys) {
    command +=
        " " + std::to_string(key.virtual_key) + ":" + std::to_string(key.character) + ":" + (key.alt ? "1" : "0");
  }
  return ask(command) == "ok";
}

bool WineConsole::wait_until_keys_read() {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (ask("pending") == "pending 0") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool WineConsole::send_break() { return ask("break") == "ok"; }
bool WineConsole::detach() { return ask("detach") == "ok"; }
bool WineConsole::attach() { return ask("attach") == "ok"; }
bool WineConsole::suspend() { return ask("suspend") == "ok"; }
bool WineConsole::resume() { return ask("resume") == "ok"; }
bool WineConsole::kill() { return ask("kill") == "ok"; }

int WineConsole::wait_exit(std::chrono::milliseconds limit) {
  // The driver is given `limit` itself, and this side listens 30 seconds longer, so that the
  // driver's own report of a timeout can still arrive.
  const std::string answer = ask("wait " + std::to_string(limit.count()), limit + 30s);
  int code = -1;
  if (std::sscanf(answer.c_str(), "exit %d", &code) != 1) return -1;
  return code;
}

WineResult run_without_console(const std::string& folder, const std::vector<std::string>& command) {
  ScratchFolder captured;
  const std::string out_path = captured.file("out");
  const std::string err_path = captured.file("err");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = open_null();
  WineResult result;
  const pid_t pid = spawn_wine(folder, command, null, out, err);
  ::close(out);
  ::close(err);
  ::close(null);
  if (pid <= 0) return result;
  result.status = wait_for_exit(pid, 90s);
  // After a timeout the process is still there and must be ended before its output is read. The
  // status stays -1, but whatever it wrote is returned.
  if (result.status < 0) end_and_reap(pid);
  for (const auto& [path, text] : {std::pair{out_path, &result.out}, std::pair{err_path, &result.err}}) {
    *text = file_text(path);
    // Windows programs end lines with CR LF; without the CR, tests can compare against plain "\n"
    // text.
    std::erase(*text, '\r');
  }
  return result;
}

WineBackground::WineBackground(const std::string& folder, const std::vector<std::string>& command) {
  const int null = open_null();
  pid_ = spawn_wine(folder, command, null, null, null);
  ::close(null);
}

WineBackground::~WineBackground() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int WineBackground::wait(std::chrono::milliseconds limit) {
  const int status = wait_for_exit(pid_, limit);
  // Already reaped, so the destructor must not signal this pid, which the system may have given to
  // another process. After a timeout pid_ is kept, and the destructor kills the process.
  if (status >= 0) pid_ = -1;
  return status;
}
