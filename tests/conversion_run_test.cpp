// The conversion run as the operator sees it and as it leaves the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

constexpr int kProgressRow = 8;

// The progress line from column 1 of row 8, wrapped, and as much of it as
// the screen still shows once a long run has scrolled it up.
void expect_progress_rows(const TerminalSession& tool, std::size_t records, int columns, int screen_rows) {
  const auto rows = wrapped(progress_line(records), columns);
  const int cursor_row = kProgressRow + static_cast<int>(rows.size());
  const int scrolled = std::max(0, cursor_row - screen_rows);
  for (int k = std::max(0, scrolled - kProgressRow + 1); k < static_cast<int>(rows.size()); ++k) {
    EXPECT_EQ(tool.row(kProgressRow + k - scrolled), rows[static_cast<std::size_t>(k)]) << tool.screen();
  }
  EXPECT_EQ(tool.cursor(), (Cursor{1, cursor_row - scrolled})) << tool.screen();
  EXPECT_EQ(marks_written(tool.output()), records);
}

struct RunCase {
  const char* what;
  std::size_t records;
  std::size_t extra_bytes;  // a partial record at the end
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.what; }

class ConversionRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ConversionRun, ConvertsEveryWholeRecordShowsAMarkEachAndDeletesTheOldFile) {
  const RunCase& c = GetParam();
  ScratchFolder folder;
  Bytes legacy = legacy_records(c.records);
  legacy.resize(legacy.size() + c.extra_bytes, 0x41);
  folder.write("users.dat", legacy);

  TerminalSession tool(answering_yes(folder));
  ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
  expect_progress_rows(tool, c.records, 80, 25);
  EXPECT_FALSE(folder.exists("users.dat"));
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  EXPECT_TRUE(same_modes(tool.modes(), tool.initial_modes()));
}

INSTANTIATE_TEST_SUITE_P(
    RecordCounts, ConversionRun,
    ::testing::Values(RunCase{"empty", 0, 0}, RunCase{"one_byte", 0, 1}, RunCase{"shorter_than_a_record", 0, 439},
                      RunCase{"three", 3, 0}, RunCase{"done_ends_in_the_last_column", 60, 0},
                      RunCase{"row_full_of_marks", 64, 0}, RunCase{"mark_wraps_to_the_next_row", 65, 0},
                      RunCase{"thousand_bytes", 2, 120}, RunCase{"beyond_a_16_bit_record_number", 32769, 0}),
    [](const auto& test) { return std::string(test.param.what); });

// A rerun with "users091.dat" there: replaced by a new file when it holds
// only the start of this very conversion (what a failed, killed or power-cut
// run leaves), refused with 039 and left as it was when it holds anything
// else, since that is data this conversion did not write.
TEST(Rerun, ReplacesOnlyWhatThisConversionWouldWriteAgain) {
  constexpr std::size_t kRecords = 2500;  // more than one batch
  const Bytes legacy = legacy_records(kRecords);
  const Bytes conversion = converted(legacy);
  const auto first = [&](std::size_t bytes) {
    return Bytes(conversion.begin(), conversion.begin() + static_cast<std::ptrdiff_t>(bytes));
  };
  const auto plus = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes one_byte_changed = conversion;
  one_byte_changed[kUserRecord091Size * 200 + 803] ^= 0x01;  // w1 of record 200
  // The conversion of another users.dat: the one the product wrote anew
  // after a finished run, say, whose records differ.
  Bytes other_legacy = legacy_records(kRecords + 100);
  for (auto& byte : other_legacy) byte = static_cast<std::uint8_t>(byte ^ 0x5A);
  const Bytes other_users = converted(other_legacy);
  const struct {
    const char* what;
    Bytes existing;
    bool rewritten;
  } cases[] = {
      {"complete", conversion, true},
      {"empty", {}, true},
      {"a prefix of whole records", first(std::size_t{kUserRecord091Size} * 100), true},
      {"a prefix with a torn last record", first(std::size_t{kUserRecord091Size} * 100 + 300), true},
      {"a prefix with a torn record, then zeros",
       plus(first(std::size_t{kUserRecord091Size} * 100 + 300), Bytes(5000, 0)), true},
      {"zeros only", Bytes(std::size_t{kUserRecord091Size} * 3, 0), true},
      {"changed by one byte", one_byte_changed, false},
      {"the conversion with a record more", plus(conversion, first(kUserRecord091Size)), false},
      {"a prefix, zeros, then data", plus(plus(first(std::size_t{kUserRecord091Size} * 2), Bytes(900, 0)), Bytes(1, 7)),
       false},
      {"another users.dat's conversion", other_users, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ScratchFolder logs;
    folder.write("users.dat", legacy);
    folder.write("users091.dat", c.existing);
    TerminalSession tool(answering_yes(folder, logs.file("stdout")));
    if (c.rewritten) {
      ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
      EXPECT_TRUE(same_records(folder.read("users091.dat"), conversion, kUserRecord091Size));
      EXPECT_FALSE(folder.exists("users.dat"));
    } else {
      ASSERT_EQ(tool.wait_exit(), 39) << tool.screen();
      EXPECT_TRUE(reports(file_text(logs.file("stdout")), "039"));
      EXPECT_EQ(tool.row(8), "1. Yes    2. No") << "refused before the run begins";
      EXPECT_TRUE(same_records(folder.read("users091.dat"), c.existing, kUserRecord091Size));
      EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    }
  }
}

TEST(ConversionRunFiles, TheNewFileGetsThePermissionsOfTheOldOne) {
  const struct {
    mode_t legacy_mode;
    bool new_file_exists;
  } cases[] = {{0600, true}, {0640, false}, {0604, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy_mode);
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(1), c.legacy_mode);
    if (c.new_file_exists) folder.write("users091.dat", Bytes(5, 0), 0666);
    TerminalSession tool(answering_yes(folder));
    ASSERT_EQ(tool.wait_exit(), 0) << tool.screen();
    EXPECT_EQ(folder.mode("users091.dat"), c.legacy_mode);
  }
}

// An earlier start that the operator may not remove (another account's
// file in a sticky folder): the run stops before it changes anything, and
// that file keeps its bytes, owner and bits.
TEST(ConversionRunFiles, AnEarlierStartThatMayNotBeRemovedStopsTheRunBeforeAnyChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "a users091.dat owned by another user needs root to set up";
  ScratchFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  const Bytes legacy = legacy_records(2);
  const Bytes conversion = converted(legacy);
  const Bytes existing(conversion.begin(), conversion.begin() + 100);  // a rerun's prefix
  folder.write("users.dat", legacy, 0666);
  folder.write("users091.dat", existing, 0646);  // others may write it; root owns it
  TerminalOptions options = answering_yes(folder);
  options.unprivileged = true;
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(), EPERM) << tool.screen();
  EXPECT_TRUE(is_failure_report(tool.row(7).substr(46), "001")) << tool.screen();
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  EXPECT_TRUE(same_records(folder.read("users091.dat"), existing, kUserRecord091Size));
  EXPECT_EQ(folder.mode("users091.dat"), 0646u);
}

// An earlier "users091.dat" that may not be read fails the run before
// anything changes: the report stands behind the question and the status is
// the error number.
TEST(ConversionRunFailure, AnEarlierNewFileThatMayNotBeReadEndsWithTheReport) {
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "standard output to a file" : "standard output on the screen");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(3);
    const Bytes existing(std::size_t{2} * kUserRecord091Size, 0x33);
    folder.write("users.dat", legacy, 0666);
    folder.write("users091.dat", existing, 0222);
    TerminalOptions options = answering_yes(folder);
    options.unprivileged = true;
    if (redirected) options.stdout_path = folder.file("stdout.txt");

    TerminalSession tool(options);
    ASSERT_EQ(tool.wait_exit(), EACCES) << tool.screen();
    const std::string behind_question = tool.row(7).size() > 46 ? tool.row(7).substr(46) : "";
    if (redirected) {
      EXPECT_EQ(behind_question, "") << tool.screen();
      const std::string text = file_text(folder.file("stdout.txt"));
      EXPECT_TRUE(is_failure_report_line(text, "013")) << text;
    } else {
      EXPECT_TRUE(is_failure_report(behind_question, "013")) << tool.screen();
    }
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_EQ(::chmod(folder.file("users091.dat").c_str(), 0644), 0);
    EXPECT_TRUE(same_records(folder.read("users091.dat"), existing, kUserRecord091Size));
  }
}

// The break in the middle of the run: acted on at a mark, before that
// record is read, so the new file holds exactly the records before it.
TEST(ConversionRunBreak, LeavesTheOldFileWholeAndTheNewOneWithTheRecordsBeforeTheMark) {
  ScratchFolder folder;
  // Far more marks than any terminal buffer holds unread (some 20 to 68 KiB
  // on Linux), so the run cannot finish while the test is not reading.
  const Bytes legacy = legacy_records(100000);
  folder.write("users.dat", legacy);
  TerminalSession tool(answering_yes(folder));
  ASSERT_TRUE(folder.wait_until_not_empty("users091.dat")) << tool.screen();
  tool.send_signal(SIGINT);
  ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();

  const std::string& out = tool.output();
  const std::size_t marks = marks_written(tool.output());
  ASSERT_GT(marks, 0u);
  // The last mark, then "^C" and a line end; a mark in the last columns
  // wraps the two onto the next row.
  std::string unwrapped = out;
  for (std::size_t at; (at = unwrapped.find("\r\n")) != std::string::npos;) unwrapped.erase(at, 2);
  EXPECT_NE(unwrapped.find(".^C"), std::string::npos);
  EXPECT_NE(out.find("C\r\n", out.rfind('^')), std::string::npos);
  EXPECT_EQ(out.find("Done"), std::string::npos);
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  const Bytes written = folder.read("users091.dat");
  const Bytes expected = converted(
      Bytes(legacy.begin(), legacy.begin() + static_cast<std::ptrdiff_t>((marks - 1) * kLegacyUserRecordSize)));
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(same_records(written, expected, kUserRecord091Size));
  EXPECT_TRUE(same_modes(tool.modes(), tool.initial_modes()));
}

// A "users.dat" beyond 2 GiB, sparse so that nothing of that size is
// written: every build, 32-bit ones too, opens and counts it and converts from
// its first record, until the break ends the run.
TEST(ConversionRunBreak, AUsersDatBeyond2GiBConvertsFromItsStart) {
  ScratchFolder folder;
  const Bytes start = legacy_records(2000);
  folder.write("users.dat", start);
  const off_t size = (off_t{1} << 31) + off_t{10} * kLegacyUserRecordSize;
  ASSERT_EQ(::truncate(folder.file("users.dat").c_str(), size), 0);
  TerminalSession tool(answering_yes(folder));
  ASSERT_TRUE(folder.wait_until_not_empty("users091.dat")) << tool.screen();
  tool.send_signal(SIGINT);
  ASSERT_EQ(tool.wait_exit(), 255) << tool.screen();
  const std::size_t marks = marks_written(tool.output());
  ASSERT_GT(marks, 1u) << tool.screen();
  Bytes read = start;  // and the zeros of the sparse rest
  read.resize((marks - 1) * kLegacyUserRecordSize, 0);
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(read), kUserRecord091Size));
  struct stat legacy {};
  ASSERT_EQ(::stat(folder.file("users.dat").c_str(), &legacy), 0);
  EXPECT_EQ(legacy.st_size, size);
}

}  // namespace
