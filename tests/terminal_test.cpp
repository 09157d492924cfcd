// The operator's terminal: put back on every way out, never answered by a
// sequence, raw whatever the operator's settings, and nothing typed during
// the run left over for the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/key_sequences.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCancelled = "Conversion cancelled";

// Every signal whose default is to end the process, sent while the question
// waits: the terminal's settings as they were, and the status of that signal.
TEST(EndingSignals, EachRestoresTheTerminalAndEndsAsTheSignalWould) {
  const int signals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                         SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSYS,  SIGTRAP,  SIGSTKFLT,
                         SIGSEGV, SIGBUS, SIGILL,  SIGFPE,  SIGABRT, SIGRTMIN, SIGRTMAX};
  for (const int sig : signals) {
    const char* name = ::sigabbrev_np(sig);  // none for the real-time signals
    SCOPED_TRACE("signal " + std::to_string(sig) + " (" + (name != nullptr ? name : "RT") + ")");
    ScratchFolder folder;
    TerminalSession tool(in_folder(folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.send_signal(sig);
    EXPECT_EQ(tool.wait_exit(), 128 + sig) << tool.screen();
    EXPECT_TRUE(same_modes(tool.modes(), tool.initial_modes()));
  }
}

// Random whole sequences at the question, each as a terminal sends it: the
// question still waits after all of them, and '2' then answers.
TEST(KeySequencesAtTheQuestion, NoneAnswersAndTheToolStillWaits) {
  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  KeySequences sequences(91);
  for (int n = 0; n < 40; ++n) {
    tool.type(sequences.next());
    ASSERT_TRUE(tool.wait_until_keys_read());
  }
  tool.settle(200ms);  // past the wait for a lone Escape
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  ASSERT_TRUE(tool.running());
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
}

// A sequence split by a slow link: its rest arrives long after the wait for a
// lone Escape, and still none of it answers.
TEST(KeySequencesAtTheQuestion, ASequenceSplitByASlowLinkStaysWhole) {
  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.type("\x1b[");
  ASSERT_TRUE(tool.wait_until_keys_read());
  tool.settle(150ms);
  tool.type("2~");
  ASSERT_TRUE(tool.wait_until_keys_read());
  tool.settle(100ms);
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
}

// The operator's own `stty istrip` would make "ñ" (C3 B1) reach the tool as
// 'C' '1', a yes; the tool's mode takes every byte as it comes, and puts the
// operator's setting back at the end.
TEST(RawMode, StrippingToSevenBitsIsOffWhileTheToolRuns) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(2));
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "stty istrip && exec \"$0\"", tool_path()};
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  const tcflag_t before = tool.modes().c_iflag;
  EXPECT_EQ(before & ISTRIP, 0u);
  tool.type("\xc3\xb1");
  ASSERT_TRUE(tool.wait_until_keys_read());
  tool.settle(100ms);
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled);
  EXPECT_TRUE(folder.exists("users.dat"));
  EXPECT_NE(tool.modes().c_iflag & ISTRIP, 0u);  // the operator's setting, back
}

// Keys typed while the conversion runs are not echoed and must not reach the
// shell afterwards, whichever way the tool ends.
TEST(TypedDuringTheRun, NothingIsLeftForTheShell) {
  const struct {
    const char* what;
    int signal;  // 0: the run goes to its end
    int status;
  } cases[] = {{"the run completes", 0, 0}, {"SIGTERM", SIGTERM, 128 + SIGTERM}, {"the break", SIGINT, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(100000));
    TerminalOptions options = in_folder(folder);
    options.typed_ahead = "1";
    // The shell then reads characters as its line editor would (Enter typed
    // while the tool ran stays a CR, which would end a line there).
    options.command = {"bash", "-c",
                       "\"$0\"; echo \"status=$?\"; IFS= read -r -s -t 1 -n 100 left; "
                       "[ -z \"$left\" ] && echo \"nothing left\" || echo \"left=[$left]\"",
                       tool_path()};
    TerminalSession shell(options);
    ASSERT_TRUE(folder.wait_until_not_empty("users091.dat")) << shell.screen();
    shell.type("echo LEAKED\r");
    if (c.signal != 0) {
      std::this_thread::sleep_for(50ms);  // the keys reach the terminal's queue first
      const std::string pid =
          file_text("/proc/" + std::to_string(shell.pid()) + "/task/" + std::to_string(shell.pid()) + "/children");
      ASSERT_FALSE(pid.empty());
      ::kill(std::stoi(pid), c.signal);
    }
    ASSERT_EQ(shell.wait_exit(), 0) << shell.screen();
    const std::string& out = shell.output();
    EXPECT_NE(out.find("status=" + std::to_string(c.status)), std::string::npos) << shell.screen();
    EXPECT_NE(out.find("nothing left"), std::string::npos) << shell.screen();
    EXPECT_EQ(out.find("LEAKED"), std::string::npos) << shell.screen();
  }
}

}  // namespace
