// The dialogue as the operator sees it: the warning screen, the answer, the
// four outcomes and the break, on a real terminal emulator.
#include "tests/support/dialogue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "records/user_records.h"
#include "runtime/key_decoder.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

using namespace std::chrono_literals;

// Started on a screen full of a previous program's text: none of it stays,
// neither on the rows the warning writes nor on the others.
TEST(WarningScreen, IsBuiltRowByRowAndWaitsBehindTheQuestion) {
  ScratchFolder folder;
  std::string old_text;
  for (int row = 1; row < 25; ++row) old_text += std::string(79, 'O') + "\r\n";
  old_text += std::string(79, 'O');
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "printf '%s' \"$0\" && exec \"$@\"", old_text};
  for (const std::string& word : tool_command()) options.command.push_back(word);
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  for (int row = 9; row <= 25; ++row) EXPECT_EQ(tool.row(row), "") << tool.screen();
  EXPECT_TRUE(tool.running());
  tool.type("2");
  EXPECT_EQ(tool.wait_exit(), 0);
}

// Keys other than '1' and '2', each followed (at a typist's pace, so that an
// Escape stands alone) by the answer that the key itself must not have given.
struct IgnoredKey {
  const char* what;
  const char* bytes;
  // What ends the key before the answer: the rest of a sequence broken off
  // by a pause is that sequence's whenever it comes, so its final byte
  // ('x', itself no key) must come before an answer can.
  const char* ended_by = "";
};

void PrintTo(const IgnoredKey& key, std::ostream* out) { *out << key.what; }

class IgnoredKeys : public ::testing::TestWithParam<IgnoredKey> {};

TEST_P(IgnoredKeys, ChangeNothingAndTheToolKeepsWaiting) {
  const std::string bytes = GetParam().bytes;
  // With no files, '1' would say "No user data exists to be converted" and
  // '2' "Conversion cancelled": the key under test must give neither.
  const bool has_two = bytes.find('2') != std::string::npos;
  const std::string sentinel = has_two ? "1" : "2";
  const std::string outcome = has_two ? "No user data exists to be converted" : "Conversion cancelled";

  ScratchFolder folder;
  TerminalSession tool(in_folder(folder));
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.type(bytes);
  // Once the keys are read, a pause longer than any wait for the rest of a
  // sequence, so that the answer cannot join the key.
  ASSERT_TRUE(tool.wait_until_keys_read());
  tool.settle(std::chrono::milliseconds(kSequenceWaitMs + 100));
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  EXPECT_EQ(tool.row(9), "");
  ASSERT_TRUE(tool.running());

  tool.type(GetParam().ended_by);
  ASSERT_TRUE(tool.wait_until_keys_read());
  EXPECT_TRUE(waiting_for_answer(tool)) << tool.screen();
  tool.type(sentinel);
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  EXPECT_TRUE(shows_rows(tool, {kWarningScreen.begin(), kWarningScreen.end() - 1})) << tool.screen();
  EXPECT_EQ(tool.row(8), outcome) << tool.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, IgnoredKeys,
    ::testing::Values(IgnoredKey{"letter", "a"}, IgnoredKey{"capital", "Y"}, IgnoredKey{"zero", "0"},
                      IgnoredKey{"other_digits", "3456789"}, IgnoredKey{"enter", "\r"}, IgnoredKey{"line_feed", "\n"},
                      IgnoredKey{"space", " "}, IgnoredKey{"escape", "\x1b"}, IgnoredKey{"ctrl_c", "\x03"},
                      IgnoredKey{"ctrl_s", "\x13"}, IgnoredKey{"ctrl_z", "\x1a"}, IgnoredKey{"backspace", "\x7f"},
                      IgnoredKey{"home", "\x1b[1~"}, IgnoredKey{"f5", "\x1b[15~"},
                      IgnoredKey{"f12_with_shift", "\x1b[24;2~"}, IgnoredKey{"cursor_up", "\x1b[A"},
                      IgnoredKey{"linux_console_f1", "\x1b[[A"}, IgnoredKey{"keypad_1", "\x1bOq"},
                      IgnoredKey{"keypad_2", "\x1bOr"},
                      IgnoredKey{"alt_1",
                                 "\x1b"
                                 "1"},
                      IgnoredKey{"alt_2",
                                 "\x1b"
                                 "2"},
                      IgnoredKey{"broken_off_sequence", "\x1b[1", "x"},
                      IgnoredKey{"broken_off_sequence_2", "\x1b[2", "x"},
                      // Reports a previous program left switched on, and keys as terminals report them.
                      IgnoredKey{"mouse_click_at_column_17_row_18", "\x1b[M 12"},
                      IgnoredKey{"mouse_wheel_at_column_18_row_17", "\x1b[Ma21"},
                      IgnoredKey{"mouse_in_utf8_far_right",
                                 "\x1b[M\xc2\x80\xc3\xa8"
                                 "1"},
                      IgnoredKey{"mouse_highlight_tracking", "\x1b[T121212"}, IgnoredKey{"mouse_sgr", "\x1b[<0;17;18M"},
                      IgnoredKey{"eight_bit_find",
                                 "\x9b"
                                 "1~"},
                      IgnoredKey{"eight_bit_find_in_utf8",
                                 "\xc2\x9b"
                                 "1~"},
                      IgnoredKey{"eight_bit_osc",
                                 "\x9d"
                                 "1;2\x9c"},
                      IgnoredKey{"eight_bit_keypad_1", "\x8fq"}, IgnoredKey{"kitty_ctrl_1", "\x1b[49;5u"},
                      IgnoredKey{"kitty_2_released", "\x1b[50;1:3u"}, IgnoredKey{"kitty_1_repeated", "\x1b[49;1:2u"},
                      IgnoredKey{"modify_other_keys_ctrl_2", "\x1b[27;5;50~"},
                      IgnoredKey{"pasted_path_with_a_digit", "\x1b[200~cd /srv/data1\x1b[201~"},
                      IgnoredKey{"pasted_2", "\x1b[200~2\x1b[201~"}),
    [](const auto& test) { return std::string(test.param.what); });

// The outcome table: the answer, the files there are, what row 8 says and
// what the files are afterwards. Read-only files are tried as an ordinary
// user, since root may write them. Existing data is never called missing: a
// "users.dat" that is there but may not be written ends with the report of
// why (013), and a "users091.dat" that may not be written is converted data
// all the same.
struct Outcome {
  const char* what;
  char answer;
  bool legacy;
  bool legacy_read_only;
  bool converted;
  bool converted_read_only;
  const char* message;           // nullptr: the conversion runs, or the report ends the tool
  const char* report = nullptr;  // the failure code that ends the tool
};

void PrintTo(const Outcome& o, std::ostream* out) { *out << o.what; }

class Outcomes : public ::testing::TestWithParam<Outcome> {};

TEST_P(Outcomes, EachAnswerAndFileStateGivesItsOutcome) {
  const Outcome& o = GetParam();
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  const Bytes conversion = converted(legacy);
  // Where both files are there, what a run that stopped after two records leaves.
  const Bytes existing(conversion.begin(), conversion.begin() + std::ptrdiff_t{2} * kUserRecord091Size);
  if (o.legacy) folder.write("users.dat", legacy, o.legacy_read_only ? 0444 : 0666);
  if (o.converted) folder.write("users091.dat", existing, o.converted_read_only ? 0444 : 0666);

  TerminalOptions options = in_folder(folder);
  options.unprivileged = true;
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.type(std::string(1, o.answer));
  if (o.report != nullptr) {
    ASSERT_EQ(tool.wait_exit(), std::stoi(o.report)) << tool.screen();
    EXPECT_TRUE(is_failure_report(tool.row(7).substr(46), o.report)) << tool.screen();
    EXPECT_EQ(tool.row(8), "1. Yes    2. No") << tool.screen();
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_EQ(o.converted, folder.exists("users091.dat"));
    return;
  }
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();

  EXPECT_TRUE(shows_rows(tool, {kWarningScreen.begin(), kWarningScreen.end() - 1})) << tool.screen();
  if (o.message == nullptr) {
    EXPECT_EQ(tool.row(8), progress_line(3)) << tool.screen();
    EXPECT_FALSE(folder.exists("users.dat"));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  } else {
    EXPECT_EQ(tool.row(8), o.message) << tool.screen();
    EXPECT_EQ(o.legacy, folder.exists("users.dat"));
    if (o.legacy) {
      EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    }
    EXPECT_EQ(o.converted, folder.exists("users091.dat"));
    if (o.converted) {
      EXPECT_TRUE(same_records(folder.read("users091.dat"), existing, kUserRecord091Size));
    }
  }
  EXPECT_EQ(tool.cursor(), (Cursor{1, 9})) << tool.screen();
}

constexpr const char* kAlready = "User data has already been converted";

INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(Outcome{"no_with_both_files", '2', true, false, true, false, kCancelled},
                      Outcome{"no_with_no_files", '2', false, false, false, false, kCancelled},
                      Outcome{"yes_with_both_files", '1', true, false, true, false, nullptr},
                      Outcome{"yes_with_the_old_file", '1', true, false, false, false, nullptr},
                      Outcome{"yes_with_the_new_file", '1', false, false, true, false, kAlready},
                      Outcome{"yes_with_no_files", '1', false, false, false, false, kNoData},
                      Outcome{"yes_with_a_read_only_new_file", '1', false, false, true, true, kAlready},
                      Outcome{"yes_with_a_read_only_old_file", '1', true, true, true, false, nullptr, "013"},
                      Outcome{"yes_with_only_a_read_only_old_file", '1', true, true, false, false, nullptr, "013"},
                      Outcome{"no_with_a_read_only_old_file", '2', true, true, false, false, kCancelled}),
    [](const auto& test) { return std::string(test.param.what); });

TEST(TypeAhead, KeysTypedBeforeTheQuestionAreTakenInTurn) {
  const struct {
    const char* typed;
    const char* row8;
  } cases[] = {{"1", "Converting users.Done"}, {"x\x1b[A2", kCancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(1));
    TerminalOptions options = in_folder(folder);
    options.typed_ahead = c.typed;
    TerminalSession tool(options);
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.row(8), c.row8) << tool.screen();
  }
}

// Only a key typed by itself answers: a runbook's next line pasted into the
// shell with the command, the tool's own screen echoed back by the line, a
// character whose second byte a 7-bit line stripped to '1', a line typed in
// one go at the question. None of their digits answers; a '2' by itself
// then does, and nothing was converted.
TEST(TypeAhead, ADigitInARunOfTextIsNoAnswer) {
  std::string echoed;
  for (const std::string& row : kWarningTexts) echoed += row;
  const struct {
    const char* what;
    std::string typed_ahead;
    std::string typed_at_the_question;
    int gap_ms = 0;  // between its characters, as a slow link delivers a paste: faster than anyone types
  } cases[] = {{"a runbook's next line", "ls -l users091.dat\r", ""},
               {"the screen echoed back", echoed, ""},
               {"a stripped n with tilde", "C1", ""},
               {"a word without a line end", "users091", ""},
               {"a line typed at once at the question", "", "echo 1\r"},
               {"a pasted word at the question", "", "x1"},
               {"a digit first in a word", "", "1a"},
               {"an ordinal", "", "1st"},
               {"a digit after a line end in one burst", "", "ls\r2"},
               {"a word arriving a character at a time", "", "x1y", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const Bytes legacy = legacy_records(2);
    folder.write("users.dat", legacy);
    TerminalOptions options = in_folder(folder);
    options.typed_ahead = c.typed_ahead;
    TerminalSession tool(options);
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    if (c.gap_ms == 0) {
      tool.type(c.typed_at_the_question);
    } else {
      for (const char key : c.typed_at_the_question) {
        tool.type(std::string(1, key));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
      }
    }
    ASSERT_TRUE(tool.wait_until_keys_read());
    tool.settle(std::chrono::milliseconds(200));  // past the end of the burst
    ASSERT_TRUE(waiting_for_answer(tool)) << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.row(8), kCancelled) << tool.screen();
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  }
}

// A key typed ahead answers, ignored keys before it or not; and at the
// question, an answer typed a moment after another key.
TEST(TypeAhead, AKeyByItselfStillAnswers) {
  const struct {
    const char* typed_ahead;
    const char* then;  // typed at the question, a moment apart each
  } cases[] = {{"\x1b[B\x1b[B1", ""}, {"", "x"}, {"", "\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.typed_ahead) + "|" + c.then));
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(1));
    TerminalOptions options = in_folder(folder);
    options.typed_ahead = c.typed_ahead;
    TerminalSession tool(options);
    if (*c.then != '\0') {
      ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
      tool.type(c.then);
      ASSERT_TRUE(tool.wait_until_keys_read());
      tool.settle(std::chrono::milliseconds(200));
      tool.type("1");
    }
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(tool.row(8), "Converting users.Done") << tool.screen();
  }
}

// A terminal left with its signal characters off (stty -isig): the break
// key still breaks.
TEST(BreakKey, WorksOnATerminalLeftWithoutSignals) {
  ScratchFolder folder;
  TerminalOptions options = in_folder(folder);
  options.command = {"sh", "-c", "stty -isig && exec \"$@\"", "sh"};
  for (const std::string& word : tool_command()) options.command.push_back(word);
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
  tool.type("\x1c");
  ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();
}

// The break while the tool waits: "^C" behind the question, the next row,
// status 255, no file touched and the terminal as it was.
TEST(BreakKey, WhileWaitingEndsWithCaretCAndTouchesNoFile) {
  for (const bool from_keyboard : {true, false}) {
    SCOPED_TRACE(from_keyboard ? "Ctrl-\\ typed" : "SIGINT sent");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(2);
    folder.write("users.dat", legacy);
    TerminalSession tool(in_folder(folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    if (from_keyboard) {
      tool.type("\x1c");
    } else {
      tool.send_signal(SIGINT);
    }
    ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();
    EXPECT_EQ(tool.row(7), "Would you like to run the conversion utility? ^C") << tool.screen();
    EXPECT_EQ(tool.row(8), "1. Yes    2. No");
    EXPECT_EQ(tool.cursor(), (Cursor{1, 8}));
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_FALSE(folder.exists("users091.dat"));
    EXPECT_TRUE(same_modes(tool.modes(), tool.initial_modes()));
  }
}

// Keys as the kitty protocol and xterm's modifyOtherKeys report them: a
// plain press of 2 answers, Ctrl-\ is the break.
TEST(ReportedKeys, APlainPressAnswersAndCtrlBackslashIsTheBreak) {
  const struct {
    const char* bytes;
    int status;
    const char* row8;
  } cases[] = {{"\x1b[50u", 0, "Conversion cancelled"},
               {"\x1b[50;1:1u", 0, "Conversion cancelled"},
               {"\x1b[92;5u", 255, "1. Yes    2. No"},
               {"\x1b[27;5;92~", 255, "1. Yes    2. No"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    ScratchFolder folder;
    TerminalSession tool(in_folder(folder));
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.type(c.bytes);
    ASSERT_EQ(tool.wait_exit(), c.status) << tool.screen();
    EXPECT_EQ(tool.row(8), c.row8) << tool.screen();
    if (c.status == 255) {
      EXPECT_EQ(tool.row(7), "Would you like to run the conversion utility? ^C") << tool.screen();
    }
  }
}

// What a screen of another size shows after the same steps: every row of
// text wrapped at the last column, the whole scrolled up when it runs past
// the bottom. `lines` are the texts written with a line end each.
std::vector<std::string> screen_after(const std::vector<std::string>& lines, int columns, int rows) {
  std::vector<std::string> all;
  for (const auto& line : lines) {
    if (line.empty()) {
      all.emplace_back();
      continue;
    }
    for (const auto& row : wrapped(line, columns)) all.push_back(row);
    if (all.back().empty()) all.pop_back();  // the end_line then moves on from that row
  }
  all.emplace_back();                                              // the row the cursor ends on
  for (auto& row : all) row.erase(row.find_last_not_of(' ') + 1);  // as rows are read back
  if (static_cast<int>(all.size()) > rows) all.erase(all.begin(), all.end() - rows);
  return all;
}

TEST(ScreenSizes, OtherSizesTakeTheSameStepsWithTheWrapRule) {
  const std::vector<std::string>& texts = kWarningTexts;
  {
    ScratchFolder folder;
    TerminalOptions options = in_folder(folder);
    options.columns = 100;
    options.rows = 30;
    TerminalSession tool(options);
    ASSERT_TRUE(tool.wait_until([&] { return waiting_for_answer(tool); })) << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0);
    EXPECT_EQ(tool.row(8), kCancelled);
  }
  {
    // 40 x 10: the question's row lies beyond the last column, so the cursor
    // stays below the options, and the outcome follows there.
    ScratchFolder folder;
    TerminalOptions options = in_folder(folder);
    options.columns = 40;
    options.rows = 10;
    TerminalSession tool(options);
    const auto waiting = screen_after(texts, 40, 10);
    ASSERT_TRUE(tool.wait_until([&] { return shows_rows(tool, waiting); })) << tool.screen();
    EXPECT_EQ(tool.cursor(), (Cursor{1, 10})) << tool.screen();
    tool.type("2");
    ASSERT_EQ(tool.wait_exit(), 0);
    auto finished = texts;
    finished.emplace_back();
    finished.emplace_back(kCancelled);
    const auto expected = screen_after(finished, 40, 10);
    EXPECT_TRUE(shows_rows(tool, expected)) << tool.screen();
    EXPECT_EQ(expected[4], "Would you like to run the conversion uti");
    EXPECT_EQ(tool.cursor(), (Cursor{1, 10}));
  }
}

}  // namespace
