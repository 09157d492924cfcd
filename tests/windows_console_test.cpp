// The Windows build as a Windows operator meets it, on a console under wine:
// the screen read from the console's own cells, keys written into its input
// as the console writes them, the break delivered as the console delivers
// it. The Windows tests (tests/run-windows.sh) run these with the build.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/wine_console.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned kF1 = 0x70;
constexpr unsigned kUp = 0x26;
constexpr unsigned kHome = 0x24;
const ConsoleKey kEscape{0x1B, 0x1B, false};

constexpr int kBreakStatus = 255;

class WindowsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windows_build().empty()) GTEST_SKIP() << "no Windows build to test (tests/run-windows.sh makes one)";
  }
};

// The tool started and shows the warning screen, the cursor behind the question.
::testing::AssertionResult at_the_question(WineConsole& tool) {
  if (!tool.started()) return ::testing::AssertionFailure() << "the console driver did not start the tool";
  if (tool.waiting_for_answer()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no question on the screen:\n" << tool.screen().text();
}

::testing::AssertionResult shows(const ConsoleScreen& screen, int row, const std::string& text) {
  if (row >= 1 && row <= static_cast<int>(screen.rows.size()) &&
      screen.rows[static_cast<std::size_t>(row - 1)] == text) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "row " << row << " is not \"" << text << "\":\n" << screen.text();
}

// The first row that ends with `text`, or 0.
int row_ending_with(const ConsoleScreen& screen, const std::string& text) {
  for (std::size_t i = 0; i < screen.rows.size(); ++i) {
    const std::string& row = screen.rows[i];
    if (row.size() >= text.size() && row.compare(row.size() - text.size(), text.size(), text) == 0) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// Types `c` until `row` shows `text`: a key typed within moments of other
// keys is part of their run (no answer), as a loaded machine may make any
// key, so it is typed again, as an operator would.
bool answers(WineConsole& tool, char c, int row, const std::string& text) {
  for (int tries = 0; tries < 10; ++tries) {
    if (!tool.press(typed_character(c))) return false;
    if (tool.wait_for_row(row, text, 2s)) return true;
  }
  return false;
}

// A held file: another program (tests/windows/file_probe.exe) has `name`
// open as `mode` says until the object ends.
class HeldFile {
 public:
  HeldFile(const ScratchFolder& folder, const std::string& name, const std::string& mode)
      : folder_(folder), probe_(folder.path(), {windows_helper("file_probe"), "hold", name, mode, "release"}) {
    held_ = folder.wait_until_not_empty(name + ".held") || folder.exists(name + ".held");
  }
  ~HeldFile() {
    folder_.write("release", {});
    probe_.wait(30s);
    for (const char* leftover : {"release", "users.dat.held", "users091.dat.held"})
      ::unlink(folder_.file(leftover).c_str());
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
  const ScratchFolder& folder_;
  WineBackground probe_;
  bool held_ = false;
};

}  // namespace

// The warning screen, the cursor behind the question, and keys that are no
// answer: function and cursor keys, Alt with a digit, Escape; an escape
// sequence that a slow link splits, its characters arriving as keys. The
// '2' behind them cancels, and nothing was converted by any of them.
TEST_F(WindowsConsole, KeysThatAreNoAnswerChangeNothing) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy);
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  for (const ConsoleKey key : {ConsoleKey{kF1, 0, false}, ConsoleKey{kUp, 0, false}, ConsoleKey{'1', '1', true},
                               ConsoleKey{'2', '2', true}, kEscape, ConsoleKey{kHome, 0, false}}) {
    ASSERT_TRUE(tool.press(key));
    ASSERT_TRUE(tool.wait_until_keys_read());
  }
  ASSERT_TRUE(tool.press(kEscape));
  for (const char c : std::string("[1~")) ASSERT_TRUE(tool.press(typed_character(c)));
  ASSERT_TRUE(tool.wait_until_keys_read());
  EXPECT_TRUE(shows(tool.screen(), 8, "1. Yes    2. No"));
  EXPECT_TRUE(answers(tool, '2', 8, "Conversion cancelled")) << tool.screen().text();
  EXPECT_EQ(tool.wait_exit(), 0);
  EXPECT_EQ(folder.read("users.dat"), legacy);
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// A tool that reads late (a loaded machine, a stalled process) finds the
// keys and the answer waiting together: each sequence still ends where its
// own bytes end, and the '2' typed after them answers.
TEST_F(WindowsConsole, AnAnswerReadLateBehindOtherKeysStillAnswers) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3));
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  ASSERT_TRUE(tool.suspend());
  for (const ConsoleKey key :
       {ConsoleKey{kF1, 0, false}, ConsoleKey{'1', '1', true}, kEscape, ConsoleKey{kHome, 0, false}, kEscape}) {
    ASSERT_TRUE(tool.press(key));
  }
  for (const char c : std::string("[1~")) ASSERT_TRUE(tool.press(typed_character(c)));
  ASSERT_TRUE(tool.press(typed_character('2')));
  ASSERT_TRUE(tool.resume());
  EXPECT_TRUE(tool.wait_for_row(8, "Conversion cancelled")) << tool.screen().text();
  EXPECT_EQ(tool.wait_exit(), 0);
}

// A paste is no answer: the console writes it as key events that come in
// one go, and a '1' among them is text. A '2' typed alone then answers.
TEST_F(WindowsConsole, APastedLineIsNoAnswer) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3));
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  for (const char* paste : {"ls -l users091.dat\r", "1\r", "21", "x1"}) {
    SCOPED_TRACE(paste);
    ASSERT_TRUE(tool.press(typed_text(paste)));
    ASSERT_TRUE(tool.wait_until_keys_read());
  }
  // Read, and well past the wait that tells a key typed alone from a paste.
  ASSERT_FALSE(
      tool.wait_until([](const ConsoleScreen& s) { return s.rows.size() > 7 && s.rows[7] != "1. Yes    2. No"; }, 3s))
      << tool.screen().text();
  EXPECT_TRUE(answers(tool, '2', 8, "Conversion cancelled")) << tool.screen().text();
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// Started by a double-click, the tool is its console's only process, whose
// window closes with it: it says so under what it ended with and waits for a
// key, for every ending but the break. With another process on the console
// (a command prompt) it ends at once, as every other test here shows.
TEST_F(WindowsConsole, AloneOnItsConsoleItWaitsForAKeyBeforeTheWindowCloses) {
  const struct {
    const char* what;
    char answer;
    bool folder_under_new_name;
    int status;
    int row;  // of the prompt
  } cases[] = {
      {"cancelled", '2', false, 0, 9},
      {"converted", '1', false, 0, 9},
      {"a failure, its report to a file", '1', true, 21, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(3));
    if (c.folder_under_new_name) {
      ASSERT_EQ(::mkdir(folder.file("users091.dat").c_str(), 0777), 0);
    }
    WineConsole tool(folder.path());
    ASSERT_TRUE(at_the_question(tool));
    // The answer waits while the driver leaves: the tool then ends alone.
    ASSERT_TRUE(tool.suspend());
    ASSERT_TRUE(tool.press(typed_character(c.answer)));
    ASSERT_TRUE(tool.detach());
    ASSERT_TRUE(tool.resume());
    EXPECT_EQ(tool.wait_exit(2s), -1) << "it ended without waiting for a key";
    ASSERT_TRUE(tool.attach());
    EXPECT_TRUE(tool.wait_for_row(c.row, "Press a key to close this window.")) << tool.screen().text();
    ASSERT_TRUE(tool.press(typed_character(' ')));
    EXPECT_EQ(tool.wait_exit(), c.status);
  }
  // The break ends it at once, alone or not.
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3));
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  ASSERT_TRUE(tool.detach());
  ASSERT_TRUE(tool.send_break());
  EXPECT_EQ(tool.wait_exit(), kBreakStatus);
}

// The outcomes with nothing to convert: the message, status 0, no file made.
TEST_F(WindowsConsole, OutcomesWithNothingToConvert) {
  const Bytes conversion = converted(legacy_records(2));
  const struct {
    const char* what;
    bool converted_already;
    const char* message;
  } cases[] = {
      {"no data", false, "No user data exists to be converted"},
      {"converted already", true, "User data has already been converted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    if (c.converted_already) folder.write("users091.dat", conversion);
    WineConsole tool(folder.path());
    ASSERT_TRUE(at_the_question(tool));
    ASSERT_TRUE(tool.press(typed_character('1')));
    EXPECT_TRUE(tool.wait_for_row(8, c.message)) << tool.screen().text();
    EXPECT_EQ(tool.wait_exit(), 0);
    EXPECT_FALSE(folder.exists("users.dat"));
    EXPECT_EQ(folder.exists("users091.dat"), c.converted_already);
    if (c.converted_already) {
      EXPECT_EQ(folder.read("users091.dat"), conversion);
    }
  }
}

// Conversions: a progress line that wraps, and one that runs past the last
// row so that the console scrolls (the title leaves the window, every row
// above the last holds 80 marks, "Done" stands at the bottom). Each
// users091.dat is the conversion record by record, users.dat gone.
TEST_F(WindowsConsole, ConvertsWithTheProgressLineWrappingAndScrolling) {
  for (const std::size_t records : {70U, 2000U}) {
    SCOPED_TRACE(std::to_string(records) + " records");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(records);
    folder.write("users.dat", legacy);
    WineConsole tool(folder.path());
    ASSERT_TRUE(at_the_question(tool));
    ASSERT_TRUE(tool.press(typed_character('1')));
    EXPECT_EQ(tool.wait_exit(), 0);
    const ConsoleScreen screen = tool.screen();
    // The warning's rows above the question, the progress line from row 8
    // and the row after it, where the cursor is left: the window shows the
    // last 25 of them.
    std::vector<std::string> rows(kWarningScreen.begin(), kWarningScreen.begin() + 7);
    for (const auto& row : wrapped(progress_line(records), 80)) rows.push_back(row);
    rows.emplace_back();
    if (rows.size() > 25) rows.erase(rows.begin(), rows.end() - 25);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(shows(screen, static_cast<int>(i) + 1, rows[i]));
    EXPECT_EQ(screen.cursor, (Cursor{1, static_cast<int>(rows.size())})) << screen.text();
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
    EXPECT_FALSE(folder.exists("users.dat"));
  }
}

// A failure: a folder under the new file's name is no file to convert into.
// The code as the status, the report once on standard output with its
// CR LF, the screen as it was, users.dat untouched.
TEST_F(WindowsConsole, AFailureIsReportedOnStandardOutput) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy);
  ASSERT_EQ(::mkdir(folder.file("users091.dat").c_str(), 0777), 0);
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  ASSERT_TRUE(tool.press(typed_character('1')));
  EXPECT_EQ(tool.wait_exit(), 21);
  EXPECT_TRUE(reports(tool.standard_output(), "021"));
  EXPECT_TRUE(shows(tool.screen(), 8, "1. Yes    2. No"));
  EXPECT_EQ(folder.read("users.dat"), legacy);
}

// No console at all: one clear line on standard error, status 1, nothing
// touched. What a Windows operator reads of the break key and of the codes
// met most on Windows.
TEST_F(WindowsConsole, WithoutAConsoleAndWhatAWindowsOperatorReads) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy);
  const WineResult alone = run_without_console(folder.path(), {windows_tool()});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err.rfind("maldrek-convert: no console", 0), 0U) << alone.err;
  EXPECT_FALSE(folder.exists("users091.dat"));
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } texts[] = {
      {{"--help"}, "The break key is Ctrl-Break"},
      {{"--explain", "26"}, "sharing violation"},
      {{"--explain", "13"}, "Security tab"},
      {{"--explain", "27"}, "an NTFS or exFAT disk"},
  };
  for (const auto& t : texts) {
    std::vector<std::string> command{windows_tool()};
    command.insert(command.end(), t.arguments.begin(), t.arguments.end());
    const WineResult said = run_without_console(folder.path(), command);
    EXPECT_EQ(said.status, 0) << t.arguments[0];
    EXPECT_NE(said.out.find(t.says), std::string::npos) << said.out;
  }
}

// users091.dat gets exactly users.dat's access list (here one that a new
// file in its folder would not get).
TEST_F(WindowsConsole, TheConvertedFileGetsTheAccessListOfTheOld) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3));
  folder.write("new.dat", {});
  const std::string probe = windows_helper("file_probe");
  ASSERT_EQ(
      run_without_console(folder.path(), {probe, "set-acl", "users.dat", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)"})
          .status,
      0);
  const WineResult before = run_without_console(folder.path(), {probe, "acl", "users.dat"});
  ASSERT_EQ(before.status, 0);
  ASSERT_NE(before.out, run_without_console(folder.path(), {probe, "acl", "new.dat"}).out);
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  ASSERT_TRUE(tool.press(typed_character('1')));
  EXPECT_EQ(tool.wait_exit(), 0);
  const WineResult after = run_without_console(folder.path(), {probe, "acl", "users091.dat"});
  EXPECT_EQ(after.out, before.out);
}

// The break at the question: "^C" behind it, the cursor at the start of the
// next row, status 255, nothing touched.
TEST_F(WindowsConsole, TheBreakAtTheQuestion) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy);
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  ASSERT_TRUE(tool.send_break());
  EXPECT_EQ(tool.wait_exit(), kBreakStatus);
  const ConsoleScreen screen = tool.screen();
  EXPECT_TRUE(shows(screen, 7, "Would you like to run the conversion utility? ^C"));
  EXPECT_EQ(screen.cursor, (Cursor{1, 8})) << screen.text();
  EXPECT_EQ(folder.read("users.dat"), legacy);
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// A run ended midway, by the break or by its process being killed: users.dat
// as it was, users091.dat whole records of the conversion only; after the
// break "^C" behind the marks and the cursor at the start of the next row.
// A rerun over what either left converts the whole file anew.
TEST_F(WindowsConsole, ARunEndedMidwayAndTheRerunOverIt) {
  for (const bool by_break : {true, false}) {
    SCOPED_TRACE(by_break ? "the break" : "killed");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(20000);
    const Bytes conversion = converted(legacy);
    folder.write("users.dat", legacy);
    {
      WineConsole tool(folder.path());
      ASSERT_TRUE(at_the_question(tool));
      ASSERT_TRUE(tool.press(typed_character('1')));
      ASSERT_TRUE(folder.wait_until_not_empty("users091.dat"));
      ASSERT_TRUE(by_break ? tool.send_break() : tool.kill());
      EXPECT_EQ(tool.wait_exit(), by_break ? kBreakStatus : 1);
      EXPECT_EQ(folder.read("users.dat"), legacy);
      const Bytes left = folder.read("users091.dat");
      EXPECT_EQ(left.size() % kUserRecord091Size, 0U) << left.size();
      EXPECT_TRUE(left.size() < conversion.size() && std::equal(left.begin(), left.end(), conversion.begin()));
      if (by_break) {
        const ConsoleScreen screen = tool.screen();
        const int caret = row_ending_with(screen, "^C");
        EXPECT_GT(caret, 0) << screen.text();
        EXPECT_EQ(screen.cursor, (Cursor{1, caret + 1})) << screen.text();
      }
    }
    WineConsole rerun(folder.path());
    ASSERT_TRUE(at_the_question(rerun));
    ASSERT_TRUE(rerun.press(typed_character('1')));
    EXPECT_EQ(rerun.wait_exit(), 0);
    EXPECT_TRUE(same_records(folder.read("users091.dat"), conversion, kUserRecord091Size));
    EXPECT_FALSE(folder.exists("users.dat"));
  }
}

namespace {

// 192 KiB of its own (a tmpfs mounted under the temporary folder, which
// wine's server sees too): the sample's users.dat and nothing like the room
// its conversion needs.
class SmallDisk {
 public:
  SmallDisk() : disk_(outer_.file("disk")) {
    ::mkdir(disk_.c_str(), 0777);
    mounted_ = ::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=192k,mode=0777") == 0;
    if (!mounted_) why_not_ = std::string("no tmpfs could be mounted here: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return disk_; }

 private:
  ScratchFolder outer_;
  std::string disk_;
  bool mounted_ = false;
  std::string why_not_;
};

// users.dat's line names its owner as Windows names an account
// (DOMAIN\\name), with no number.
bool names_an_account(const std::string& said) {
  const std::size_t line = said.find("users.dat: ");
  const std::size_t from = said.find("; owner ", line);
  const std::size_t to = said.find(", group ", from);
  if (line == std::string::npos || from == std::string::npos || to == std::string::npos) return false;
  const std::string owner = said.substr(from + 8, to - from - 8);
  return owner.find('\\') != std::string::npos && owner.find('(') == std::string::npos;
}

struct Outcome {
  int check_status = -1;
  std::string check_said;
  int run_status = -1;
  std::string report;  // the run's standard output
  std::string screen;
};

// --check, then the run with '1' typed, on the same folder.
Outcome check_then_run(const ScratchFolder& folder) {
  Outcome o;
  const WineResult check = run_without_console(folder.path(), {windows_tool(), "--check"});
  o.check_status = check.status;
  o.check_said = check.out + check.err;
  WineConsole tool(folder.path());
  if (!at_the_question(tool) || !tool.press(typed_character('1'))) return o;
  o.run_status = tool.wait_exit();
  o.screen = tool.screen().text();
  o.report = tool.standard_output();
  return o;
}

}  // namespace

// --check and the run agree in each folder state a Windows operator may
// meet, and what --check says a run would do is what it does; another
// program holding a file open included (the product writing users.dat, an
// indexer reading it, an earlier start of the conversion held). A symbolic
// link is not among them: wine shows a Unix link as the file it leads to,
// no reparse point.
TEST_F(WindowsConsole, CheckAndRunAgreeInEveryFolderState) {
  const Bytes legacy = legacy_records(3);
  const Bytes conversion = converted(legacy);
  const Bytes start_of_conversion(conversion.begin(), conversion.begin() + 1000);
  const Bytes other_data(900, 0x42);
  const auto data = [&](const ScratchFolder& f) { f.write("users.dat", legacy); };
  // wine run as root opens a file without write bits for writing, so its
  // read-only "users.dat" is refused only at the delete, after what comes
  // before it; for an ordinary user it is refused at once, as by Windows.
  const int read_only_then_other_data = ::geteuid() == 0 ? 39 : 13;
  const struct {
    const char* what;
    std::function<void(const ScratchFolder&)> prepare;
    int status;
    const char* held = "";     // a file another program holds open
    const char* held_as = "";  // and how
    bool small_disk = false;
    const char* only_as_root = nullptr;  // why the state is not tried otherwise
  } states[] = {
      {"a ready folder", data, 0},
      {"users.dat read-only", [&](const ScratchFolder& f) { f.write("users.dat", legacy, 0444); }, 13},
      {"a rerun over the start of the conversion",
       [&](const ScratchFolder& f) {
         data(f);
         f.write("users091.dat", start_of_conversion);
       },
       0},
      {"a read-only users091.dat of other data",
       [&](const ScratchFolder& f) {
         data(f);
         f.write("users091.dat", other_data, 0444);
       },
       39},
      {"two problems: users.dat read-only and users091.dat of other data",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy, 0444);
         f.write("users091.dat", other_data);
       },
       read_only_then_other_data},
      {"users091.dat users.dat under another name (a hard link)",
       [&](const ScratchFolder& f) {
         data(f);
         ASSERT_EQ(::link(f.file("users.dat").c_str(), f.file("users091.dat").c_str()), 0);
       },
       31},  // users.dat with a second name, refused first
      {"users091.dat a name of another file too",
       [&](const ScratchFolder& f) {
         data(f);
         f.write("elsewhere.dat", start_of_conversion);
         ASSERT_EQ(::link(f.file("elsewhere.dat").c_str(), f.file("users091.dat").c_str()), 0);
       },
       17},
      {"users091.dat a folder",
       [&](const ScratchFolder& f) {
         data(f);
         ASSERT_EQ(::mkdir(f.file("users091.dat").c_str(), 0777), 0);
       },
       21},
      {"users.dat a folder", [&](const ScratchFolder& f) { ASSERT_EQ(::mkdir(f.file("users.dat").c_str(), 0777), 0); },
       0},

      {"converted already", [&](const ScratchFolder& f) { f.write("users091.dat", conversion); }, 0},
      {"no data", [](const ScratchFolder&) {}, 0},
      {"the product writing users.dat", data, 16, "users.dat", "writer"},
      {"an indexer reading users.dat, shared for deletion", data, 26, "users.dat", "indexer"},
      // wine checks no rights when a folder is opened, so --check cannot see
      // what the folder's mode refuses an ordinary user (Windows does);
      // root may write it all the same.
      {"a folder the user may not write",
       [&](const ScratchFolder& f) {
         data(f);
         ASSERT_EQ(::chmod(f.path().c_str(), 0555), 0);
       },
       0, "", "", false, "wine checks no rights when a folder is opened, which Windows does"},
      {"a small disk", [](const ScratchFolder& f) { f.write("users.dat", legacy_records(200)); }, 28, "", "", true,
       "a disk of its own needs root"},
      {"an earlier start of the conversion held open",
       [&](const ScratchFolder& f) {
         data(f);
         f.write("users091.dat", start_of_conversion);
       },
       26, "users091.dat", "writer"},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    if (state.only_as_root != nullptr && ::geteuid() != 0) {
      std::printf("skipped: %s: %s\n", state.what, state.only_as_root);
      continue;
    }
    std::optional<SmallDisk> disk;
    if (state.small_disk) {
      disk.emplace();
      if (!disk->mounted()) {
        std::printf("skipped: %s: %s\n", state.what, disk->why_not().c_str());
        continue;
      }
    }
    const ScratchFolder folder = disk ? ScratchFolder(disk->path()) : ScratchFolder();
    state.prepare(folder);
    const bool has_data = std::filesystem::is_regular_file(folder.file("users.dat"));
    const Bytes before = has_data ? folder.read("users.dat") : Bytes{};
    Outcome o;
    {
      std::optional<HeldFile> held;
      if (state.held[0] != '\0') {
        held.emplace(folder, state.held, state.held_as);
        ASSERT_TRUE(held->held());
      }
      o = check_then_run(folder);
    }
    EXPECT_EQ(o.check_status, state.status) << o.check_said;
    // Owners as Windows names accounts (DOMAIN\\name), not as numbers.
    if (has_data) {
      EXPECT_TRUE(names_an_account(o.check_said)) << o.check_said;
    }
    EXPECT_EQ(o.run_status, o.check_status) << "--check said:\n"
                                            << o.check_said << "the run:\n"
                                            << o.screen << o.report;
    if (o.run_status != 0) {
      char code[4];
      std::snprintf(code, sizeof code, "%03d", o.run_status);
      EXPECT_TRUE(reports(o.report, code));
    }
    if (o.run_status != 0 && has_data) {
      EXPECT_EQ(folder.read("users.dat"), before);
      EXPECT_EQ(o.screen.find("Done"), std::string::npos) << o.screen;
    }
  }
}

// A scanner that holds "users.dat" until 200 ms after the run has closed
// it, as one that opens a file just closed: the delete waits it out, and
// the run ends with "Done" instead of 026.
TEST_F(WindowsConsole, ABriefHoldAtTheDeleteIsWaitedOut) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(5000);
  folder.write("users.dat", legacy);
  WineConsole tool(folder.path());
  ASSERT_TRUE(at_the_question(tool));
  WineBackground scanner(folder.path(), {windows_helper("file_probe"), "scan", "users.dat", "users091.dat"});
  for (int waited = 0; !folder.exists("users.dat.held") && waited < 600; ++waited) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(folder.exists("users.dat.held"));
  ASSERT_TRUE(tool.press(typed_character('1')));
  EXPECT_EQ(tool.wait_exit(), 0) << tool.screen().text() << tool.standard_output();
  EXPECT_EQ(scanner.wait(), 0) << "the scanner did not see the run open and close users.dat";
  EXPECT_FALSE(folder.exists("users.dat"));
  EXPECT_EQ(folder.read("users091.dat"), converted(legacy));
  ::unlink(folder.file("users.dat.held").c_str());
}

// Names outside every code page (a Cyrillic folder, an accented letter)
// come out of --check as they are: on a console as its characters, into a
// file or a pipe as UTF-8.
TEST_F(WindowsConsole, TheCheckShowsNamesOutsideTheCodePage) {
  ScratchFolder outer;
  const std::string name = "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 caf\xC3\xA9";  // "Данные café"
  ASSERT_EQ(::mkdir(outer.file(name).c_str(), 0777), 0);
  const ScratchFolder folder(outer.file(name));
  folder.write("users.dat", legacy_records(3));
  const WineResult piped = run_without_console(folder.path(), {windows_tool(), "--check"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("\\" + name + "\\"), std::string::npos) << piped.out;
  WineConsole tool(folder.path(), {"--check"}, true);
  ASSERT_TRUE(tool.started());
  EXPECT_EQ(tool.wait_exit(), 0);
  // The rows as one text: a long path wraps.
  const ConsoleScreen screen = tool.screen();
  std::string shown;
  for (const std::string& row : screen.rows) shown += row;
  for (const char* word : {"\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5", "caf\xC3\xA9"}) {
    EXPECT_NE(shown.find(word), std::string::npos) << word << " not in\n" << screen.text();
  }
}

// The program declares itself aware of paths longer than MAX_PATH (what a
// deep folder needs where the system allows such paths), and asks for no
// elevation.
TEST_F(WindowsConsole, TheProgramIsLongPathAware) {
  ScratchFolder folder;
  const WineResult manifest =
      run_without_console(folder.path(), {windows_helper("file_probe"), "manifest", windows_tool()});
  ASSERT_EQ(manifest.status, 0) << "no manifest in the program";
  EXPECT_NE(manifest.out.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest.out;
  EXPECT_NE(manifest.out.find("level=\"asInvoker\""), std::string::npos) << manifest.out;
}
