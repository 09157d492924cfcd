// The operator's terminal: put back on every way out, never answered by a
// sequence, raw whatever the operator's settings, and nothing typed during
// the run left over for the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/key_sequences.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

using namespace std::chrono_literals;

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
  tool.settle(1200ms);  // past the 1000 ms wait for the rest of a sequence
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  ASSERT_TRUE(tool.running());
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
}

// A sequence split by a slow link, its rest arriving after a pause shorter
// than the wait (a second) right after its ESC or within it: none of it
// answers.
TEST(KeySequencesAtTheQuestion, ASequenceSplitByASlowLinkStaysWhole) {
  const struct {
    const char* head;
    std::chrono::milliseconds pause;
    const char* tail;
  } cases[] = {{"\x1b", 400ms, "[12~"},  {"\x1b", 600ms, "O1P"},   {"\x1b[", 600ms, "2~"},
               {"\x1b[1;", 700ms, "2H"}, {"\x1b[M", 600ms, " 12"}, {"\x1b]0;", 700ms, "1\x07"}};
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

// A sequence split by a link slower still, its rest arriving after the wait
// has run out: Home, F5, Shift-Up, Ctrl-Right, an SGR mouse click and a
// terminal's reply to a query, split after their Escape or inside them, one
// after the other at the same question. None of their digits answers.
TEST(KeySequencesAtTheQuestion, TheRestOfASequenceSplitPastTheWaitIsNoKey) {
  const std::pair<const char*, const char*> splits[] = {{"\x1b", "[1~"},   {"\x1b[1", "5~"},      {"\x1b", "[1;2A"},
                                                        {"\x1b[1;", "5C"}, {"\x1b[<0;1", "2;5M"}, {"\x1b[?6", "2;1c"}};
  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  for (const auto& [head, tail] : splits) {
    SCOPED_TRACE(std::string(head + 1) + " | " + tail);
    tool.type(head);
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(1200ms);  // past the 1000 ms wait for the rest of a sequence
    tool.type(tail);
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(100ms);
    ASSERT_TRUE(waiting_for_answer(tool)) << tool.screen();
  }
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
}

// A deliberate answer after a lone Escape still answers, once the wait for
// the rest of a sequence has run out; also where poll() answers POLLNVAL for
// a terminal at once (macOS), where the waits must still wait.
TEST(KeySequencesAtTheQuestion, AnAnswerAfterALoneEscapeStillAnswers) {
  const struct {
    const char* what;
    std::vector<std::string> command;  // empty: the tool itself
  } ways[] = {{"poll() as Linux answers it", {}},
              {"poll() refusing terminals, as macOS answers it",
               {"env", "LD_PRELOAD=" + std::string(POLL_REFUSING_SHIM_PATH), "ASAN_OPTIONS=verify_asan_link_order=0",
                tool_path()}}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    ScratchFolder folder;
    TerminalOptions options = in_folder(folder);
    if (!way.command.empty()) options.command = way.command;
    TerminalSession tool(options);
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.type("\x1b");
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(1300ms);
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.row(8), kCancelled);
  }
}

// The tool run in `folder` after `sequence` was printed, as a previous
// program may have left it.
TerminalOptions after_printing(const char* sequence, const ScratchFolder& folder) {
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "printf '%s' \"$0\" && exec \"$1\"", sequence, tool_path()};
  return options;
}

// What a previous program may leave switched on, printed before the tool
// starts: the warning must still stand cell for cell where it belongs, in
// ASCII, not blinking, with the cursor shown, and the answer must replace
// the options row. (Colours, bold and the like are the operator's, and
// stay.)
TEST(LeftoverScreenState, IsPutBackBeforeTheWarning) {
  const struct {
    const char* what;
    const char* sequence;
  } cases[] = {{"blink on", "\x1b[5m"},
               {"insert mode", "\x1b[4h"},
               {"the DEC line-drawing set", "\x1b(0"},
               {"the line-drawing set shifted in", "\x1b)0\x0e"},
               {"the cursor hidden", "\x1b[?25l"},
               {"a scroll region", "\x1b[3;6r"},
               {"origin mode in a scroll region", "\x1b[5;20r\x1b[?6h"},
               {"mouse reporting on", "\x1b[?1000h\x1b[?1006h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    TerminalSession tool(after_printing(c.sequence, folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); }, 5s)) << tool.screen();
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(tool.odd_cells(row), "") << "row " << row;
    EXPECT_TRUE(tool.cursor_visible());
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
    EXPECT_EQ(tool.odd_cells(8), "");
  }
}

// A previous program's application keypad (where keypad 1 and 2 send
// sequences, which are no answer) and its alternate screen: the keypad's
// digits answer again, and the tool writes on the operator's main screen,
// where its last words stay when a later program leaves the alternate one.
TEST(LeftoverScreenState, TheKeypadAnswersAndTheScreenIsTheMainOne) {
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "printf '\\033=\\033[?1049h' && \"$0\"; printf '\\033[?1049l'", tool_path()};
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); }, 5s)) << tool.screen();
  tool.press_keypad_digit(2);
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
}

// A crash or a SIGQUIT writes no core file into the data's folder, even
// where the operator allows cores; the signal still ends the process.
TEST(CoreDumps, NoneIsWrittenIntoTheDataFolder) {
  for (const int sig : {SIGQUIT, SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(3));
    TerminalOptions options = in_folder(folder);
    options.command = {"sh", "-c", "ulimit -c unlimited && exec \"$0\"", tool_path()};
    TerminalSession tool(options);
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.send_signal(sig);
    ASSERT_EQ(tool.wait_exit(), 128 + sig);
    EXPECT_FALSE(WCOREDUMP(tool.wait_status())) << "a core was dumped";
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
    }
  }
}

// The first child of `pid`, 0 when it has none (yet).
pid_t child_of(pid_t pid) {
  const std::string children = file_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return children.empty() ? 0 : std::stoi(children);
}

// The process's state letter: 'T' while it is stopped.
char state_of(pid_t pid) {
  const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// An interactive shell with job control on the terminal, the tool run from
// it: Ctrl-Z gives the shell its terminal back (typed text echoes and runs),
// fg takes it again with the screen as it was, and the tool answers a key
// without Enter.
struct InteractiveShell {
  const char* name;
  std::vector<std::string> command;
};

std::vector<InteractiveShell> interactive_shells() {
  std::vector<InteractiveShell> shells = {{"bash", {"env", "PS1=$ ", "bash", "--norc", "--noprofile", "-i"}}};
  if (std::filesystem::exists("/usr/bin/dash")) shells.push_back({"dash", {"env", "PS1=$ ", "dash", "-i"}});
  return shells;
}

// Ctrl-Z, and SIGTTIN or SIGTTOU sent by another process, at the question:
// the shell's line editing works while the tool is stopped (dash restores no
// terminal settings itself), and fg takes the terminal again.
TEST(JobControl, StopsAtTheQuestionAndFgGiveTheTerminalBackAndTakeItAgain) {
  for (const auto& sh : interactive_shells()) {
    for (const int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) {
      SCOPED_TRACE(std::string(sh.name) + ", " +
                   (stop == SIGTSTP   ? "Ctrl-Z"
                    : stop == SIGTTIN ? "SIGTTIN"
                                      : "SIGTTOU"));
      ScratchFolder folder;
      folder.write("users.dat", legacy_records(3));
      TerminalOptions options = in_folder(folder);
      options.command = sh.command;
      TerminalSession shell(options);
      ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("$ ") != std::string::npos; })) << shell.screen();
      shell.type("'" + tool_path() + "'\r");
      ASSERT_TRUE(shell.wait_until([&] { return waiting_for_answer(shell); })) << shell.screen();
      const pid_t tool = child_of(shell.pid());
      ASSERT_GT(tool, 0);
      if (stop == SIGTSTP) {
        shell.type("\x1a");
      } else {
        ::kill(tool, stop);
      }
      ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) == 'T'; })) << shell.screen();
      const std::size_t before = shell.output().size();
      shell.type("echo back$((40+2))\r");
      ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("back42", before) != std::string::npos; }))
          << "the shell does not have its terminal back\n"
          << shell.screen();
      shell.type("fg\r");
      ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) != 'T' && waiting_for_answer(shell); }))
          << shell.screen();
      shell.type("2");
      ASSERT_TRUE(shell.wait_for_row(8, kCancelled)) << shell.screen();
      // Keys typed before the tool has ended are its own, and discarded.
      ASSERT_TRUE(shell.wait_until([&] { return ::kill(tool, 0) != 0; })) << shell.screen();
      shell.type("echo status=$?\r");
      ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("status=0") != std::string::npos; }))
          << shell.screen();
      EXPECT_TRUE(folder.exists("users.dat"));
    }
  }
}

// Stopped and continued late in a run, when more marks have been written
// than the screen's record keeps (16 KiB): the run goes on where it stood
// and finishes byte for byte, and the continuation puts the cursor back
// where the next mark goes and redraws nothing, so that the warning is shown
// once and the marks count the records exactly.
TEST(JobControl, ARunStoppedLateAndContinuedFinishesWholeAndRedrawsNothing) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(100000);
  folder.write("users.dat", legacy);
  TerminalOptions options = in_folder(folder);
  options.command = interactive_shells().front().command;
  TerminalSession shell(options);
  ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("$ ") != std::string::npos; })) << shell.screen();
  // By a path with no dot in it: the shell names the job when it stops and
  // goes on, and only the marks may be dots.
  shell.type("'" + tool_path_for_other_users() + "'\r");
  ASSERT_TRUE(shell.wait_until([&] { return waiting_for_answer(shell); })) << shell.screen();
  const pid_t tool = child_of(shell.pid());
  shell.type("1");
  ASSERT_TRUE(shell.wait_until([&] { return marks_written(shell.output()) > 20000; }, 60s)) << shell.screen();
  shell.type("\x1a");
  ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) == 'T'; }, 30s)) << shell.screen();
  shell.settle(200ms);
  shell.type("fg\r");
  ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("Done") != std::string::npos; }, 60s))
      << shell.screen();
  ASSERT_TRUE(shell.wait_until([&] { return ::kill(tool, 0) != 0; })) << shell.screen();
  const std::string title = "Maldrek User Data Conversion";
  const std::string& out = shell.output();
  EXPECT_EQ(out.find(title, out.find(title) + 1), std::string::npos) << "the warning drawn again";
  EXPECT_EQ(marks_written(out.substr(0, out.find("Done"))), 100000u);
  shell.type("echo status=$?\r");
  ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("status=0") != std::string::npos; })) << shell.screen();
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  EXPECT_FALSE(folder.exists("users.dat"));
}

// SIGSTOP, which no handler sees (a debugger, kill -STOP), and SIGCONT:
// when nobody used the terminal meanwhile, the tool still answers a key;
// when another process took it (a shell setting its own modes and writing
// over the screen), the tool takes its modes again and redraws. The
// operator's modes come back at the end either way.
TEST(JobControl, StoppedBySigstopAndContinued) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the terminal taken meanwhile" : "the terminal left alone");
    ScratchFolder folder;
    TerminalSession tool(in_folder(folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.send_signal(SIGSTOP);
    ASSERT_TRUE(tool.wait_until([&] { return state_of(tool.pid()) == 'T'; }));
    if (taken) {
      tool.set_modes(tool.initial_modes());
      tool.write_as_another_process("\x1b[H\x1b[2J$ ");
      ASSERT_TRUE(tool.wait_until([&] { return !waiting_for_answer(tool); })) << tool.screen();
    }
    tool.send_signal(SIGCONT);
    ASSERT_TRUE(tool.wait_until([&] { return state_of(tool.pid()) != 'T' && waiting_for_answer(tool); }))
        << "not redrawn\n"
        << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(20s), 0) << "the key did not reach the tool\n" << tool.screen();
    EXPECT_EQ(tool.row(8), kCancelled);
    EXPECT_TRUE(same_modes(tool.modes(), tool.initial_modes()));
  }
}

// Stopped at the question, and only the break character changed meanwhile
// (stty intr ^X from another terminal, the tool's raw modes otherwise left
// as they were): those modes are still the tool's, not the operator's, and
// the end leaves the terminal cooked, with the operator's new character.
TEST(JobControl, AStopThatChangesOnlyTheBreakCharacterLeavesTheTerminalCooked) {
  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.send_signal(SIGSTOP);
  ASSERT_TRUE(tool.wait_until([&] { return state_of(tool.pid()) == 'T'; }));
  struct termios changed = tool.modes();
  changed.c_cc[VINTR] = 0x18;  // ^X
  tool.set_modes(changed);
  tool.send_signal(SIGCONT);
  ASSERT_TRUE(tool.wait_until([&] { return state_of(tool.pid()) != 'T'; }));
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(20s), 0) << tool.screen();
  struct termios expected = tool.initial_modes();
  expected.c_cc[VINTR] = 0x18;
  EXPECT_TRUE(same_modes(tool.modes(), expected))
      << "lflag " << std::hex << tool.modes().c_lflag << ", was " << tool.initial_modes().c_lflag;
}

// Continuations without a stop (SIGCONT sent again and again) put nothing on
// the screen: only a terminal that someone else had meanwhile is redrawn.
TEST(JobControl, AContinuationWithoutAStopRedrawsNothing) {
  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  const std::size_t before = tool.output().size();
  for (int n = 0; n < 200; ++n) tool.send_signal(SIGCONT);
  tool.settle(300ms);
  EXPECT_LT(tool.output().size() - before, 100u) << "redrawn for continuations without a stop";
  ASSERT_TRUE(waiting_for_answer(tool)) << tool.screen();
  tool.type("2");
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_EQ(tool.row(8), kCancelled);
}

// A paste is no answer, through a terminal that marks pastes only when
// asked to: the tool asks for the marks at the start and again after a stop
// and fg, and the terminal marks pastes no longer once the tool has ended.
TEST(Pastes, AreNoAnswerAndThePasteModeIsTheShellsAgainAfterwards) {
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"env", "PS1=$ ", "bash", "--norc", "--noprofile", "-i"};
  TerminalSession shell(options);
  ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("$ ") != std::string::npos; })) << shell.screen();
  // bash marks pastes itself while it edits a line, unless told not to.
  shell.type("bind 'set enable-bracketed-paste off'; '" + tool_path() + "'\r");
  ASSERT_TRUE(shell.wait_until([&] { return waiting_for_answer(shell); })) << shell.screen();
  const pid_t tool = child_of(shell.pid());
  shell.paste("1");
  ASSERT_TRUE(shell.wait_until_keys_read());
  shell.settle(200ms);
  ASSERT_TRUE(waiting_for_answer(shell)) << "a paste answered\n" << shell.screen();
  shell.type("\x1a");
  ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) == 'T'; })) << shell.screen();
  shell.type("fg\r");
  ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) != 'T' && waiting_for_answer(shell); })) << shell.screen();
  shell.paste("1");
  ASSERT_TRUE(shell.wait_until_keys_read());
  shell.settle(200ms);
  ASSERT_TRUE(waiting_for_answer(shell)) << "a paste after fg answered\n" << shell.screen();
  shell.type("2");
  ASSERT_TRUE(shell.wait_for_row(8, kCancelled)) << shell.screen();
  ASSERT_TRUE(shell.wait_until([&] { return ::kill(tool, 0) != 0; })) << shell.screen();
  shell.settle(200ms);
  EXPECT_FALSE(shell.brackets_pastes()) << "the paste mode left on for the shell";
}

// The key modes the tool switches are the terminal's own again once it has
// ended: paste marking off, whatever a previous program left (a shell's line
// editor switches it on itself for each line it reads, and asking the
// terminal would bring an answer that a slow link delivers to the shell),
// the kitty keyboard flags popped as often as they were pushed, and
// modifyOtherKeys back to the terminal's own initial value. (The emulator
// knows only paste marking; the other two are seen in what the tool sent
// it.)
TEST(KeyModes, AreTheTerminalsOwnAgainOnceTheToolHasEnded) {
  const struct {
    const char* what;
    const char* sequence;
    bool marked_after;
  } cases[] = {{"paste marking left on", "\x1b[?2004h", false}, {"paste marking off", "\x1b[?2004l", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    TerminalSession tool(after_printing(c.sequence, folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.brackets_pastes(), c.marked_after);
    const std::string& sent = tool.output();
    const auto count = [&](std::string_view what) {
      std::size_t n = 0;
      for (std::size_t at = sent.find(what); at != std::string::npos; at = sent.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_GE(count("\x1b[>0u"), 1u);
    EXPECT_EQ(count("\x1b[>0u"), count("\x1b[<u")) << "kitty flags pushed and popped";
    EXPECT_GT(sent.rfind("\x1b[<u"), sent.rfind("\x1b[>0u"));
    EXPECT_GT(sent.rfind("\x1b[>4m"), sent.rfind("\x1b[>4;0m")) << "modifyOtherKeys left off";
  }
}

// A terminal whose replies come late (a slow link: 300 ms, 2 s): after
// every outcome, nothing the terminal says reaches the program that reads
// it next. The tool asks the terminal nothing.
TEST(SlowLink, NothingTheTerminalSaysIsLeftForTheNextProgram) {
  const struct {
    const char* what;
    std::size_t records;
    char answer;
  } outcomes[] = {{"cancelled", 3, '2'}, {"no user data", 0, '1'}, {"a conversion", 3, '1'}};
  for (const int delay_ms : {300, 2000}) {
    for (const auto& outcome : outcomes) {
      SCOPED_TRACE(std::string(outcome.what) + ", replies " + std::to_string(delay_ms) + " ms late");
      ScratchFolder folder;
      ScratchFolder logs;
      if (outcome.records > 0) folder.write("users.dat", legacy_records(outcome.records));
      TerminalOptions options = in_folder(folder);
      options.reply_delay_ms = delay_ms;
      // The next program waits past the replies' delay, then takes what the
      // terminal holds for it, without waiting.
      const std::string pause = std::to_string(delay_ms / 1000.0 + 0.5);
      options.command = {"sh", "-c",
                         "\"$0\"; echo $? >\"$1/status\"; stty -icanon -echo min 0 time 0; sleep " + pause +
                             "; dd bs=4096 count=1 of=\"$1/left\" 2>/dev/null",
                         tool_path(), logs.path()};
      TerminalSession tool(options);
      ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
      tool.type(std::string(1, outcome.answer));
      ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
      EXPECT_EQ(file_text(logs.file("status")), "0\n");
      EXPECT_EQ(file_text(logs.file("left")), "") << "left for the next program";
    }
  }
}

// The bytes every escape sequence the tool sends is made of: CSI, its
// parameters and intermediates, and its final byte; or ESC and what follows.
std::vector<std::string> escape_sequences(const std::string& sent) {
  std::vector<std::string> found;
  for (std::size_t at = sent.find('\x1b'); at != std::string::npos; at = sent.find('\x1b', at + 1)) {
    std::size_t end = at + 1;
    if (end < sent.size() && sent[end] == '[') {
      ++end;
      while (end < sent.size() && static_cast<unsigned char>(sent[end]) >= 0x20 &&
             static_cast<unsigned char>(sent[end]) <= 0x3F) {
        ++end;
      }
      while (end < sent.size() && static_cast<unsigned char>(sent[end]) >= 0x20 &&
             static_cast<unsigned char>(sent[end]) <= 0x2F) {
        ++end;
      }
    } else if (end < sent.size() && (sent[end] == '(' || sent[end] == ')')) {
      ++end;
    }
    found.push_back(sent.substr(at, end + 1 - at));
  }
  return found;
}

// What the Linux console of every kernel parses (before 5.1 it prints the
// rest of a sequence it does not know): CSI with digits, ';' and a leading
// '?' only, ending in a cursor move, an erase, a mode, the attributes or the
// scroll region; ESC with a character set, the keypad modes, save and
// restore.
bool every_console_parses(const std::string& sequence) {
  static const std::string kCsiFinals = "ABCDHJKfhlmr";
  if (sequence.size() >= 3 && sequence[1] == '[') {
    const std::string parameters = sequence.substr(2, sequence.size() - 3);
    const std::size_t first = parameters.empty() || parameters[0] != '?' ? 0 : 1;
    return parameters.find_first_not_of("0123456789;", first) == std::string::npos &&
           kCsiFinals.find(sequence.back()) != std::string::npos;
  }
  static const std::vector<std::string> kEsc = {
      "\x1b(B", "\x1b(0", "\x1b)0", "\x1b>", "\x1b=", std::string{'\x1b', '7'}, std::string{'\x1b', '8'}};
  return std::find(kEsc.begin(), kEsc.end(), sequence) != kEsc.end();
}

// Under TERM=linux, and the other terminal types without the newer key
// protocols (a VT, dumb, unknown, none at all), the tool sends only what a
// VT102 knows, through a conversion and its break; the xterm family gets
// the kitty flags too (which the check above would refuse).
TEST(TerminalTypes, OnlyTheNewerOnesGetTheNewerKeyModes) {
  for (const char* term : {"linux", "vt100", "vt220", "dumb", "no-such-terminal", "", "xterm-256color"}) {
    SCOPED_TRACE(std::string("TERM=") + term);
    const bool newer = std::string(term) == "xterm-256color";
    for (const char answer : {'1', '\x1c'}) {
      ScratchFolder folder;
      folder.write("users.dat", legacy_records(70));
      TerminalOptions options = in_folder(folder);
      options.term = term;
      TerminalSession tool(options);
      ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
      tool.type(std::string(1, answer));
      ASSERT_EQ(tool.wait_exit(), answer == '1' ? 0 : 255) << tool.screen();
      const std::string& sent = tool.output();
      EXPECT_EQ(sent.find("\x1b[>0u") != std::string::npos, newer);
      if (newer) continue;
      for (const std::string& sequence : escape_sequences(sent)) {
        EXPECT_TRUE(every_console_parses(sequence)) << ::testing::PrintToString(sequence);
      }
    }
  }
}

// What the operator changes while the tool is stopped (here the erase
// character) is the operator's: the tool puts it back at its end, not what
// was set before the stop. Under dash, which resets no terminal settings
// after a job itself (bash would hide the fault).
TEST(JobControl, SettingsChangedWhileStoppedAreKeptAtTheEnd) {
  if (!std::filesystem::exists("/usr/bin/dash")) GTEST_SKIP() << "dash is not installed";
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"env", "PS1=$ ", "dash", "-i"};
  TerminalSession shell(options);
  ASSERT_TRUE(shell.wait_until([&] { return shell.output().find("$ ") != std::string::npos; })) << shell.screen();
  shell.type("'" + tool_path() + "'\r");
  ASSERT_TRUE(shell.wait_until([&] { return waiting_for_answer(shell); })) << shell.screen();
  const pid_t tool = child_of(shell.pid());
  shell.type("\x1a");
  ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) == 'T'; })) << shell.screen();
  shell.type("stty erase '^H'; fg\r");
  ASSERT_TRUE(shell.wait_until([&] { return state_of(tool) != 'T' && waiting_for_answer(shell); })) << shell.screen();
  shell.type("2");
  ASSERT_TRUE(shell.wait_for_row(8, kCancelled)) << shell.screen();
  ASSERT_TRUE(shell.wait_until([&] { return ::kill(tool, 0) != 0; })) << shell.screen();
  EXPECT_EQ(shell.modes().c_cc[VERASE], 0x08);
}

// A run stopped and continued twice while it waits on its terminal (the
// interrupted write made again each time) finishes whole.
TEST(JobControl, ARunStoppedAndContinuedTwiceFinishesWhole) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(100000);
  folder.write("users.dat", legacy);
  TerminalSession tool(answering_yes(folder));
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(tool.wait_until_blocked_on_output()) << tool.screen();
    tool.send_signal(SIGSTOP);
    ASSERT_TRUE(tool.wait_until([&] { return state_of(tool.pid()) == 'T'; }, 20s));
    tool.send_signal(SIGCONT);
  }
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  EXPECT_FALSE(folder.exists("users.dat"));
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
    shell.read_output(1s);
    shell.type("echo LEAKED\r");
    if (c.signal != 0) {
      ASSERT_TRUE(shell.wait_until_keys_read()) << shell.screen();  // the keys reach the tool first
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

// A held key (its repeats filling the terminal's queue) and then the break
// key, typed while the run writes: the break is heard, at the next mark.
TEST(TypedDuringTheRun, AHeldKeyThenTheBreakEndsTheRun) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(100000);
  folder.write("users.dat", legacy);
  TerminalSession tool(answering_yes(folder));
  ASSERT_TRUE(tool.wait_until_blocked_on_output()) << tool.screen();
  std::string held;
  for (int n = 0; n < 3000; ++n) held += "\x1b[B";  // Down, repeated: 9,000 bytes
  tool.type_as_it_reads(held + "\x1c");             // then Ctrl-\ (Ctrl-C is an ordinary key)
  ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();
  EXPECT_EQ(tool.output().find("Done"), std::string::npos);
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
}

// A long paste (some 40 KB, more than the terminal's queues hold) that is
// still arriving as the tool ends: here the run's last steps are held up by
// strace for a second while the paste comes. None of it reaches the shell
// after the tool.
TEST(TypedDuringTheRun, ALongPasteStillArrivingReachesNothingAfterTheTool) {
  ScratchFolder folder;
  ScratchFolder logs;
  folder.write("users.dat", legacy_records(3));
  TerminalOptions options = in_folder(folder);
  options.typed_ahead = "1";
  const std::string script =
      "ASAN_OPTIONS=detect_leaks=0 strace -qq -o \"$1\" -e trace=unlink -e inject=unlink:delay_enter=1000000 "
      "\"$0\"; echo \"status=$?\"; IFS= read -r -s -t 1 -n 100 left; "
      "[ -z \"$left\" ] && echo \"nothing left\" || echo \"left=[$left]\"";
  options.command = {"bash", "-c", script, tool_path(), logs.file("trace")};
  TerminalSession shell(options);
  ASSERT_TRUE(shell.wait_until([&] { return file_text(logs.file("trace")).find("unlink(") != std::string::npos; }))
      << shell.screen();
  std::string paste;
  while (paste.size() < 40000) paste += "echo LEAKED\r";
  shell.type_as_it_reads(paste);  // what the tool does not take goes to the shell
  ASSERT_EQ(shell.wait_exit(), 0) << shell.screen();
  const std::string& out = shell.output();
  EXPECT_NE(out.find("status=0"), std::string::npos) << shell.screen();
  EXPECT_NE(out.find("nothing left"), std::string::npos) << shell.screen();
  EXPECT_EQ(out.find("LEAKED"), std::string::npos) << shell.screen();
}

// The ways the README gives to run the tool as the data's owner from a root
// shell each give it a terminal (here the owner is nobody, whose login shell
// is none, hence -s); plain "su OWNER -c" gives none, and the tool says which
// ways do.
TEST(OtherAccount, TheWaysTheReadmeGivesGiveTheToolATerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  const std::string& tool = tool_path_for_other_users();
  const struct {
    const char* what;
    std::vector<std::string> command;
    std::string then_typed;  // at the shell the command starts
  } ways[] = {{"runuser -u", {"runuser", "-u", "nobody", "--", tool}, ""},
              {"su --pty", {"su", "--pty", "-s", "/bin/sh", "nobody", "-c", tool}, ""},
              {"su -, then the command", {"su", "-", "-s", "/bin/sh", "nobody"}, ""},
              {"sudo -u", {"sudo", "-u", "nobody", tool}, ""}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    if (way.command[0] == "sudo" && !std::filesystem::exists("/usr/bin/sudo")) {
      std::printf("skipped: sudo -u: sudo is not installed\n");
      continue;
    }
    ScratchFolder folder;
    TerminalOptions options = in_folder(folder);
    options.command = way.command;
    TerminalSession session(options);
    if (way.command[1] == "-") session.type("cd '" + folder.path() + "' && '" + tool + "'; exit\r");
    ASSERT_TRUE(session.wait_until([&] { return waiting_for_answer(session); })) << session.screen();
    session.type("2");
    ASSERT_TRUE(session.wait_for_row(8, kCancelled)) << session.screen();
    ASSERT_EQ(session.wait_exit(), 0) << session.screen();
  }
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"su", "-s", "/bin/sh", "nobody", "-c", tool};
  TerminalSession session(options);
  EXPECT_EQ(session.wait_exit(), 1) << session.screen();
  EXPECT_NE(session.output().find("runuser -u OWNER -- maldrek-convert"), std::string::npos) << session.screen();
}

}  // namespace
