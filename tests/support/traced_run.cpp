/*
 * Runs the tool once under strace, collects what that run left behind, and judges the state of the
 * user files afterwards. run_traced builds one long command line, env then strace then the tool,
 * and hands it to a terminal session. It waits for the end of that session before it copies the
 * log, the captured output and the final screen state into a TracedRun. The two assertion
 * functions work on the folder alone, comparing its files with the legacy bytes or with their
 * conversion.
 */
#include "tests/support/traced_run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "records/user_records.h"
#include "tests/support/expectations.h"

bool TracedRun::injected() const {
  // Either text is enough: a log with a "killed by" line counts even when no call in it carries
  // the mark.
  return trace.find("(INJECTED)") != std::string::npos || trace.find("+++ killed by") != std::string::npos;
}

// Gives the first marked line. The result is empty when the log has just a "killed by" line,
// although injected() is then true.
std::string TracedRun::injected_line() const {
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("(INJECTED)") != std::string::npos) return line;
  }
  return "";
}

TracedRun run_traced(const ScratchFolder& folder, const std::string& inject,
                     const std::vector<std::string>& strace_options) {
  // Kept apart from the folder under test, so that the log and the captured output do not appear
  // among its files. It goes away on return, hence the copies into `run` below.
  const ScratchFolder logs;
  const std::string where = folder.real_path();
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead.push_back('1');  // the answer typed ahead
  options.stdout_path = logs.file("stdout");
  // LeakSanitizer cannot work in a process that strace already traces.
  options.command = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-y", "-o", logs.file("trace")};
  options.command.insert(options.command.end(), strace_options.begin(), strace_options.end());
  // NAME.removing: where a name goes just before its file is removed.
  for (const char* name : {"users.dat", "users091.dat", "users.dat.removing", "users091.dat.removing", "."}) {
    // Each name is given to strace twice: "users.dat" as it stands and as the folder's real path
    // plus "/users.dat". For "." nothing is appended, so the second form is the folder itself.
    std::string absolute = where;
    if (name[0] != '.') absolute.append("/").append(name);
    for (const std::string& path : {std::string(name), absolute}) {
      options.command.push_back("-P");
      options.command.push_back(path);
    }
  }
  if (!inject.empty()) {
    options.command.push_back("-e");
    options.command.push_back("inject=" + inject);
  }
  // Must come last: strace takes the first word that is not an option as the program to run.
  options.command.push_back(tool_path());

  TerminalSession tool(options);
  TracedRun run;
  run.status = tool.wait_exit();
  run.trace = file_text(logs.file("trace"));
  run.report = file_text(logs.file("stdout"));
  run.row8 = tool.row(8);
  run.output = tool.output();
  run.restored = same_modes(tool.modes(), tool.initial_modes());
  return run;
}

::testing::AssertionResult second_run_completes(const ScratchFolder& folder, const Bytes& legacy) {
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead.push_back('1');  // the answer typed ahead
  TerminalSession tool(options);
  const int status = tool.wait_exit();
  if (status != 0) return ::testing::AssertionFailure() << "second run ended with " << status << "\n" << tool.screen();
  if (folder.exists("users.dat")) return ::testing::AssertionFailure() << "users.dat still there after the second run";
  if (auto same = same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size); !same) {
    return ::testing::AssertionFailure() << "users091.dat is not the conversion after the second run: "
                                         << same.message();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult legacy_intact_or_conversion_complete(const ScratchFolder& folder, const Bytes& legacy) {
  // While users.dat exists it alone decides, and a partly written users091.dat beside it is
  // accepted. Once it is gone, users091.dat has to hold the whole conversion.
  if (folder.exists("users.dat")) {
    if (auto same = same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize); !same) {
      return ::testing::AssertionFailure() << "users.dat has changed: " << same.message();
    }
    return ::testing::AssertionSuccess();
  }
  if (!folder.exists("users091.dat")) return ::testing::AssertionFailure() << "both files are gone";
  if (auto same = same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size); !same) {
    return ::testing::AssertionFailure() << "users.dat is gone but users091.dat is not complete: " << same.message();
  }
  return ::testing::AssertionSuccess();
}
