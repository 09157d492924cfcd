/*
 * Starts a program on a pseudo-terminal, types keys to it and keeps the picture it draws in a
 * libvterm emulator. The forked child waits on a pipe until the parent has noted the terminal's
 * modes, set up the emulator and queued the typed-ahead keys. After that, output comes in through
 * pump, or through type_as_it_reads while typing; both feed the emulator and output_. The screen
 * getters show what has been read so far, so a test calls wait_until, settle or the like before it
 * looks. running() reaps the child and sets exited_, on which wait_exit and the destructor rely.
 */
#include "tests/support/terminal_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

// Leaves with _exit, since exit would run this copy of the test process's cleanup, including
// ~ToolCopy, which deletes a folder the real test process still uses. Standard error is still the
// terminal, so the message appears on the emulated screen.
[[noreturn]] void child_fail(const char* what) {
  const std::string text = std::string("terminal_session child: ") + what + ": " + std::strerror(errno) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(127);
}

// Forks: the child goes on to run the program, and this process, the
// session's leader, outlives a hang-up to write the program's wait status.
void run_as_parent(const std::string& status_path) {
  // The fork comes before SIGHUP is ignored: an ignored signal stays ignored across execvp, and
  // the program would then survive a hang-up it should feel.
  const pid_t program = ::fork();
  if (program < 0) child_fail("fork");
  if (program == 0) return;
  ::signal(SIGHUP, SIG_IGN);
  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) child_fail("waitpid");
  }
  // The raw wait status in decimal, not the exit code: on Linux an exit with 3 is written as 768
  // (3 * 256), and an end by signal 1 as 1.
  const std::string text = std::to_string(status);
  const int fd = ::open(status_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) child_fail("status");
  ::_exit(0);
}

}  // namespace

namespace {

// `user` is the properties_ of the session, as registered in the constructor. Returning 1 tells
// libvterm that the property was handled.
int on_terminal_property(VTermProp prop, VTermValue* value, void* user) {
  auto* props = static_cast<TerminalSession::Properties*>(user);
  if (prop == VTERM_PROP_CURSORVISIBLE) props->cursor_visible = value->boolean != 0;
  return 1;
}

const VTermScreenCallbacks kScreenCallbacks = [] {
  VTermScreenCallbacks callbacks{};
  callbacks.settermprop = on_terminal_property;
  return callbacks;
}();

}  // namespace

// WTERMSIG means something only after WIFSIGNALED holds, hence the order of the two tests.
bool ended_by_signal(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

std::string tool_path() { return MALDREK_CONVERT_PATH; }

std::vector<std::string> tool_command() {
  constexpr const char* kLauncher = MALDREK_TOOL_LAUNCHER;  // empty in a build for this machine
  if (kLauncher[0] == '\0') return {tool_path()};
  // The launcher is the word that gets executed, and the tool's path becomes its first argument.
  return {kLauncher, tool_path()};
}

namespace {

// The build folder may lie where nobody cannot reach it (a checkout in a 0700
// home, or under mktemp -d): the tool run as nobody is a copy in a folder of
// its own that everyone may enter, made once per test process.
struct ToolCopy {
  // mkdtemp overwrites the X's in this string, so afterwards it holds the real folder name that
  // `path` is built from.
  std::string folder = (std::filesystem::temp_directory_path() / "maldrek-tool-XXXXXX").string();
  std::string path;
  ToolCopy() {
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = folder + "/maldrek-convert";
    std::filesystem::copy_file(tool_path(), path);
    ::chmod(folder.c_str(), 0755);
    ::chmod(path.c_str(), 0755);
  }
  ~ToolCopy() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ToolCopy(const ToolCopy&) = delete;
  ToolCopy& operator=(const ToolCopy&) = delete;
};

}  // namespace

const std::string& tool_path_for_other_users() {
  // Made at the first call and removed when the process exits normally; later calls return the
  // same path.
  static const ToolCopy copy;
  return copy.path;
}

namespace {}  // namespace

// Compares the four flag words and the control characters; line speeds are not looked at.
bool same_modes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TerminalSession::TerminalSession(TerminalOptions options)
    : rows_(options.rows), columns_(options.columns), reply_delay_ms_(options.reply_delay_ms) {
  if (options.command.empty()) options.command = tool_command();
  const bool as_nobody = options.unprivileged && ::geteuid() == 0;
  // Done before the fork, so that the copy belongs to the test process and serves later sessions
  // too. Only a word equal to the tool's path is swapped; a launcher in front of it stays.
  for (auto& word : options.command) {
    if (as_nobody && word == tool_path()) word = tool_path_for_other_users();
  }
  int go[2];
  // The starting gate: the child blocks reading this pipe until the parent writes one byte. If the
  // parent ends without writing, the read gives 0 and the child fails instead of starting the
  // program.
  if (::pipe(go) != 0) throw std::runtime_error("pipe");

  struct winsize size {};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  // The child gets the slave side as controlling terminal and as its standard input, output and
  // error; the size is set before the program can ask for it.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty");
  if (pid_ == 0) {
    ::close(go[1]);
    if (::chdir(options.folder.c_str()) != 0) child_fail("chdir");
    if (options.term.empty() ? ::unsetenv("TERM") != 0 : ::setenv("TERM", options.term.c_str(), 1) != 0) {
      child_fail("TERM");
    }
    // Opened before the change of user, so the file is created with the rights of the account
    // running the tests.
    if (!options.stdout_path.empty()) {
      const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) child_fail("stdout");
      ::close(fd);
    }
    // With both ends closed after dup2, no reader is left, and a write to standard output meets a
    // broken pipe. Coming after stdout_path, this wins when both are set.
    if (options.stdout_closed_pipe) {
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) child_fail("pipe");
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    if (as_nobody) {
      // Groups first and user last: once setuid has given up root, the process may no longer
      // change its groups.
      if (::setgroups(options.groups.size(), options.groups.data()) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        child_fail("setuid");
      }
    }
    char ready = 0;
    if (::read(go[0], &ready, 1) != 1) child_fail("start");
    // The pointers lead into the child's own copy of options.command, which must stay unchanged
    // until execvp; the null pointer ends the list.
    std::vector<char*> argv;
    for (auto& arg : options.command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Returns only in the grandchild, which goes on to execvp. pid_ then names the waiting parent,
    // so send_signal reaches that one, and wait_exit gives its status: 0 once the file is written.
    if (!options.parent_status_path.empty()) run_as_parent(options.parent_status_path);
    ::execvp(argv[0], argv.data());
    child_fail("execvp");
  }
  ::close(go[0]);
  // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal.
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::tcgetattr(master_, &initial_modes_);

  vterm_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vterm_, 0);
  VTermScreen* screen = vterm_obtain_screen(vterm_);
  // libvterm keeps the address of properties_, so the session must stay where it is in memory;
  // copying is deleted.
  vterm_screen_set_callbacks(screen, &kScreenCallbacks, &properties_);
  vterm_screen_enable_altscreen(screen, 1);  // as every terminal of today has one
  vterm_screen_reset(screen, 1);

  // Before the start byte, so the keys are already queued when the program first runs.
  if (!options.typed_ahead.empty()) type(options.typed_ahead);
  const char start = 'g';
  [[maybe_unused]] ssize_t n = ::write(go[1], &start, 1);
  ::close(go[1]);
}

TerminalSession::~TerminalSession() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // hang_up sets both descriptors to -1, so they are not closed a second time here.
  if (vterm_ != nullptr) vterm_free(vterm_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

// The master does not block: a short write continues with the rest, but a full queue throws. Long
// input belongs in type_as_it_reads.
void TerminalSession::type(std::string_view keys) const {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("typing into the terminal");
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TerminalSession::send_signal(int sig) const { ::kill(pid_, sig); }

void TerminalSession::paste(std::string_view text) {
  char marks[32];
  vterm_keyboard_start_paste(vterm_);
  // The emulator puts a mark in its output buffer only if bracketed paste is on; otherwise the
  // length is 0 and type does nothing.
  type(std::string_view(marks, vterm_output_read(vterm_, marks, sizeof marks)));
  type(text);
  vterm_keyboard_end_paste(vterm_);
  type(std::string_view(marks, vterm_output_read(vterm_, marks, sizeof marks)));
}

bool TerminalSession::brackets_pastes() {
  // Takes in pending output first, since the program's request for paste marks may still be
  // unread.
  pump(0);
  char marks[32];
  vterm_keyboard_start_paste(vterm_);
  const std::size_t n = vterm_output_read(vterm_, marks, sizeof marks);
  vterm_keyboard_end_paste(vterm_);
  // Empties the buffer, or the end mark would later go to the program as if it were a reply.
  vterm_output_read(vterm_, marks, sizeof marks);
  return n > 0;
}

void TerminalSession::press_keypad_digit(int digit) {
  vterm_keyboard_key(vterm_, static_cast<VTermKey>(VTERM_KEY_KP_0 + digit), VTERM_MOD_NONE);
  char bytes[64];
  const std::size_t n = vterm_output_read(vterm_, bytes, sizeof bytes);
  type(std::string_view(bytes, n));
}

void TerminalSession::hang_up() {
  // Saves what the program has written, which closing the master would lose. With master_ at -1,
  // poll ignores the descriptor, so later pumps just wait out their time.
  pump(0);
  ::close(master_);
  master_ = -1;
  ::close(slave_);
  slave_ = -1;
}

bool TerminalSession::wait_until_keys_read() {
  return wait_until([&] {
    int unread = 0;
    return ::ioctl(slave_, FIONREAD, &unread) == 0 && unread == 0;
  });
}

bool TerminalSession::wait_until_blocked_on_output() const {
  // 4000 tries 5 ms apart make at least 20 s. Nothing is pumped meanwhile, because reading the
  // output would free the blocked write.
  for (int tries = 0; tries < 4000; ++tries) {
    if (blocked_on_output(pid_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool TerminalSession::blocked_on_output(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    // "NR FD ...": the call it sleeps in and its first argument; a state of
    // S is a sleep, not a write in progress.
    std::ifstream syscall(proc + "/syscall");
    std::ifstream stat(proc + "/stat");
    long number = -1;
    std::string fd;
    // On x86-64, "1 0x1 ..." gives number 1, which is write, and fd "0x1", so the link
    // /proc/PID/fd/1 is examined. For a process on the CPU the file says "running", which yields
    // no matching number.
    syscall >> number >> std::hex >> fd;
    std::string own_pid, command, state;
    stat >> own_pid >> command >> state;
    if (number == SYS_write && state == "S") {
      std::error_code ignored;
      const auto target =
          std::filesystem::read_symlink(proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16)), ignored);
      // The terminal by its own name (/dev/tty), or by its device's.
      if (target == "/dev/tty" || target.string().rfind("/dev/pts/", 0) == 0) return true;
    }
  }
  return false;
}

bool TerminalSession::type_as_it_reads(std::string_view keys) {
  int refused_after_the_end = 0;
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A full queue (EAGAIN) is expected here and leads on to reading some output.
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("typing into the terminal");
    // Once nobody reads the terminal, the rest can never go in.
    if (!running() && ++refused_after_the_end > 100) return false;
    // At most 1024 bytes are read per round before typing is tried again, so the program advances
    // little. Rounds wait up to 10 ms, so after the program's end the 101st refusal comes within
    // about a second.
    struct pollfd fd = {master_, POLLIN, 0};
    if (::poll(&fd, 1, 10) <= 0) continue;
    char some[1024];
    const ssize_t got = ::read(master_, some, sizeof some);
    if (got > 0) {
      vterm_input_write(vterm_, some, static_cast<std::size_t>(got));
      output_.append(some, static_cast<std::size_t>(got));
    }
  }
  return true;
}

void TerminalSession::pump(int timeout_ms) {
  send_due_replies();
  struct pollfd fd = {master_, POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0) return;
  char buffer[8192];
  // Reads until the non-blocking master has no more or the terminal is gone; timeout_ms bounds
  // only the wait for the first bytes. Queries are answered after each chunk, so a program waiting
  // for a reply can go on.
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return;
    vterm_input_write(vterm_, buffer, static_cast<std::size_t>(n));
    output_.append(buffer, static_cast<std::size_t>(n));
    answer_queries();
  }
}

// The emulator's replies to what the program asked (its modes, its
// attributes) go back to the program, as a terminal sends them.
void TerminalSession::answer_queries() {
  char reply[256];
  for (std::size_t n; master_ >= 0 && (n = vterm_output_read(vterm_, reply, sizeof reply)) > 0;) {
    if (reply_delay_ms_ > 0) {
      // The delay is the same for all replies, so the list stays in due order and send_due_replies
      // need look only at the front.
      delayed_replies_.push_back(
          {std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_delay_ms_), std::string(reply, n)});
      continue;
    }
    try {
      type(std::string_view(reply, n));
    } catch (const std::runtime_error&) {
      return;  // the program has gone, and its terminal with it
    }
  }
}

void TerminalSession::send_due_replies() {
  while (!delayed_replies_.empty() && delayed_replies_.front().due <= std::chrono::steady_clock::now()) {
    try {
      type(delayed_replies_.front().bytes);
    } catch (const std::runtime_error&) {
      // the terminal has gone with everything on it
    }
    // Erased even when typing failed, so the loop moves on to the next reply.
    delayed_replies_.erase(delayed_replies_.begin());
  }
}

void TerminalSession::set_modes(const struct termios& modes) const { ::tcsetattr(slave_, TCSANOW, &modes); }

// Goes through the terminal's output queue like the program's own text, and shows once pumped. The
// slave is a blocking descriptor, so a full queue holds up the caller.
void TerminalSession::write_as_another_process(std::string_view text) const {
  [[maybe_unused]] const ssize_t n = ::write(slave_, text.data(), text.size());
}

bool TerminalSession::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reading comes before the check, so `done` sees the newest screen, and it is tried at least
    // once even with a limit of 0.
    pump(0);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(20);
  }
}

bool TerminalSession::wait_for_row(int row_number, std::string_view text) {
  // row() drops trailing blanks, so `text` must not end in one.
  return wait_until([&] { return row(row_number) == text; });
}

void TerminalSession::settle(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) pump(10);
}

std::string TerminalSession::row(int row_number) const {
  VTermScreen* screen = vterm_obtain_screen(vterm_);
  std::string text;
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row_number - 1, column}, &cell);
    const uint32_t c = cell.chars[0];
    text.push_back(c == 0 ? ' ' : static_cast<char>(c));
  }
  // For a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string TerminalSession::odd_cells(int row_number) const {
  VTermScreen* screen = vterm_obtain_screen(vterm_);
  for (int column = 0; column < columns_; ++column) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row_number - 1, column}, &cell);
    const auto& a = cell.attrs;
    if (a.bold || a.underline || a.italic || a.blink || a.reverse || a.strike || a.font != 0) {
      // Reports the first such cell, counted from 1: index 4 is "column 5".
      return "from column " + std::to_string(column + 1) + (a.blink ? ": blinking" : ": bold, underlined or the like");
    }
  }
  return "";
}

std::string TerminalSession::screen() const {
  std::string text;
  for (int r = 1; r <= rows_; ++r) text += std::to_string(r) + "|" + row(r) + "\n";
  const Cursor c = cursor();
  text += "cursor at column " + std::to_string(c.column) + ", row " + std::to_string(c.row) + "\n";
  return text;
}

Cursor TerminalSession::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return Cursor{pos.col + 1, pos.row + 1};
}

bool TerminalSession::running() {
  // Once reaped, the pid may belong to another process, so waitpid must not be called on it again.
  if (exited_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    wait_status_ = status;
    // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pump(0);
    return false;
  }
  return true;
}

int TerminalSession::wait_exit(std::chrono::milliseconds limit) {
  if (!wait_until([&] { return !running(); }, limit)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Tells the destructor that the child is already reaped. wait_status_ keeps its -1 in this
    // case.
    exited_ = true;
    return -1;
  }
  pump(0);
  return status_;
}

struct termios TerminalSession::modes() const {
  struct termios now {};
  ::tcgetattr(master_, &now);
  return now;
}
