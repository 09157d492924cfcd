/*
 * Starts the tool in a child process cut off from the terminal, with its output sent to two log
 * files, polls for its end, and hands back the exit status together with the text of both logs.
 */
#include "tests/support/detached_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/terminal_session.h"

DetachedRun run_detached(const ScratchFolder& folder, const std::vector<std::string>& arguments) {
  // A folder apart from the tool's own, so the logs do not show up among the files under test; it
  // is removed on return, after both logs are read.
  const ScratchFolder logs;
  std::vector<std::string> command = tool_command();
  command.insert(command.end(), arguments.begin(), arguments.end());
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(logs.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = ::open(logs.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || err < 0 || ::chdir(folder.path().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  DetachedRun run;
  int status = 0;
  pid_t done = 0;
  for (int tries = 0; tries < 2000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // A death by signal is reported as shells do: signal 11 gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = file_text(logs.file("stdout"));
  run.err = file_text(logs.file("stderr"));
  return run;
}
