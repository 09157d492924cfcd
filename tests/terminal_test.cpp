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
#include "tests/support/expectations.h"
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

// A sequence split by a slow link, its rest arriving after a pause: right
// after its ESC (shorter than the wait for a lone Escape) or within it (long
// after that wait), and still none of it answers.
TEST(KeySequencesAtTheQuestion, ASequenceSplitByASlowLinkStaysWhole) {
  const struct {
    const char* head;
    std::chrono::milliseconds pause;
    const char* tail;
  } cases[] = {{"\x1b", 20ms, "[12~"}, {"\x1b", 20ms, "O1P"}, {"\x1b[", 150ms, "2~"}, {"\x1b[1;", 150ms, "2H"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head + 1) + " | " + c.tail);
    ScratchFolder folder;
    TerminalSession tool(in_folder(folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.type(c.head);
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(c.pause);
    tool.type(c.tail);
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(100ms);
    EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  }
}

// The operator's own quit character (here Ctrl-X) must not end the tool
// while it holds the terminal raw: only the break key ends it.
TEST(RawMode, TheOperatorsQuitCharacterIsAnOrdinaryKey) {
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "stty quit ^X && exec \"$0\"", tool_path()};
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.type("\x18");
  ASSERT_TRUE(tool.wait_until_keys_read());
  tool.settle(100ms);
  ASSERT_TRUE(tool.running()) << tool.screen();
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled);
}

// The terminal closed at the question: the tool ends as a hang-up ends a
// process (its wait status says SIGHUP), whether it leads the terminal's
// session or runs under a shell that outlives the hang-up, and touches no
// file.
TEST(HangUp, AtTheQuestionEndsTheToolBySighup) {
  for (const bool under_a_parent : {false, true}) {
    SCOPED_TRACE(under_a_parent ? "under a parent that ignores the hang-up" : "leading the session");
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(3);
    folder.write("users.dat", legacy);
    TerminalOptions options = in_folder(folder);
    if (under_a_parent) options.parent_status_path = logs.file("status");
    TerminalSession tool(options);
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.hang_up();
    ASSERT_NE(tool.wait_exit(20s), -1) << "still running after the hang-up";
    int status = tool.wait_status();
    if (under_a_parent) status = std::stoi("0" + file_text(logs.file("status")));
    EXPECT_TRUE(ended_by_signal(status, SIGHUP)) << "wait status " << status;
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_FALSE(folder.exists("users091.dat"));
  }
}

// Ctrl-\ typed during a run that waits on its unread terminal: the break
// must not throw away the marks already written but not yet shown. Every
// mark reaches the screen, one per record written and one for the record
// where the break was acted on.
TEST(BreakKey, TypedWhileTheRunWaitsOnItsTerminalLosesNoMark) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(100000));
  TerminalOptions options = in_folder(folder);
  options.typed_ahead = "1";
  TerminalSession tool(options);
  ASSERT_TRUE(folder.wait_until_not_empty("users091.dat")) << tool.screen();
  std::this_thread::sleep_for(300ms);  // not read: the run fills the terminal and waits
  tool.type("\x1c");
  ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();
  const std::size_t records = folder.read("users091.dat").size() / kUserRecord091Size;
  EXPECT_EQ(marks_written(tool.output()), records + 1);
  EXPECT_NE(tool.output().find("^C"), std::string::npos);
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
