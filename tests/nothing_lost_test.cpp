// User data kept safe in the operator's real world: a second run at once, a
// "users091.dat" that is "users.dat" under another name, a product still
// writing "users.dat", a run as root on another user's data, a bad sector.
// Real processes on pseudo-terminals and real files; only the bad sector is
// made by a small shim, since a disk cannot be made to fail here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

using namespace std::chrono_literals;

// Far more marks than a terminal holds unread: the run stalls while the test
// does not read its terminal, and goes on when it does.
constexpr std::size_t kLongRun = 100000;

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Waits until the run has written records and then stands still, blocked on
// its unread terminal.
::testing::AssertionResult stalled(TerminalSession& tool, const ScratchFolder& folder) {
  if (!folder.wait_until_not_empty("users091.dat")) return ::testing::AssertionFailure() << "the run never wrote";
  if (!tool.wait_until_blocked_on_output()) return ::testing::AssertionFailure() << "the run never stalled";
  return ::testing::AssertionSuccess();
}

TEST(TwoRunsAtOnce, TheSecondEndsWith011AndTheFirstFinishesWhole) {
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(kLongRun);
  folder.write("users.dat", legacy);
  TerminalSession first(answering_yes(folder, logs.file("first")));
  ASSERT_TRUE(stalled(first, folder));
  const off_t written = size_of(folder.file("users091.dat"));

  TerminalSession second(answering_yes(folder, logs.file("second")));
  ASSERT_EQ(second.wait_exit(20s), EWOULDBLOCK) << second.screen();
  EXPECT_TRUE(reports(file_text(logs.file("second")), "011"));
  EXPECT_EQ(second.row(8), "1. Yes    2. No") << second.screen();
  EXPECT_EQ(size_of(folder.file("users091.dat")), written);  // the second run touched nothing

  ASSERT_EQ(first.wait_exit(), 0) << first.screen();
  EXPECT_FALSE(folder.exists("users.dat"));
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
}

// Right after the dialogue has opened it, "users.dat" is replaced (here by
// the test, as a product renaming a new file over it would): the run ends
// with 002 before it touches anything. The call after the open is delayed
// by strace so that the test can act in between.
TEST(TwoRunsAtOnce, AUsersDatReplacedAfterItsOpenEndsWith002) {
  ScratchFolder folder;
  ScratchFolder logs;
  folder.write("users.dat", legacy_records(3));
  const Bytes replacement = legacy_records(5);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.command = {"env",      "ASAN_OPTIONS=detect_leaks=0",
                     "strace",   "-qq",
                     "-o",       logs.file("trace"),
                     "-P",       "users.dat",
                     "-P",       folder.real_path() + "/users.dat",
                     "-e",       "trace=fcntl",
                     "-e",       "inject=fcntl:delay_enter=1500000:when=1",
                     tool_path()};
  TerminalSession tool(options);
  ASSERT_TRUE(tool.wait_until([&] { return file_text(logs.file("trace")).find("fcntl(") != std::string::npos; }));
  ASSERT_EQ(::rename(folder.file("users.dat").c_str(), folder.file("converted-away.dat").c_str()), 0);
  folder.write("users.dat", replacement);

  ASSERT_EQ(tool.wait_exit(20s), ENOENT) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "002"));
  EXPECT_TRUE(same_records(folder.read("users.dat"), replacement, kLegacyUserRecordSize));
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// "users091.dat" that leads to "users.dat": removing or emptying it would
// lose the user data itself. A symbolic link is never followed (040); a hard
// link is a second name of "users.dat", which is refused first (031).
TEST(LinkedNames, AUsersDat091ThatIsUsersDatIsRefusedAndChangesNothing) {
  const struct {
    const char* what;
    std::function<int(const std::string&, const std::string&)> make_link;
    int status;
    const char* code;
  } links[] = {
      {"symbolic link", [](const auto&, const auto& name) { return ::symlink("users.dat", name.c_str()); }, ELOOP,
       "040"},
      {"hard link", [](const auto& target, const auto& name) { return ::link(target.c_str(), name.c_str()); }, EMLINK,
       "031"},
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link.what);
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(3);
    folder.write("users.dat", legacy);
    ASSERT_EQ(link.make_link(folder.file("users.dat"), folder.file("users091.dat")), 0);
    TerminalSession tool(answering_yes(folder, logs.file("stdout")));
    ASSERT_EQ(tool.wait_exit(20s), link.status) << tool.screen();
    EXPECT_TRUE(reports(file_text(logs.file("stdout")), link.code));
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), legacy, kUserRecord091Size));  // still the same file
  }
}

// The product writes "users.dat" while the run converts it: the run ends
// with 016 before the delete, and "users.dat" keeps what the product wrote.
struct ProductWrite {
  const char* what;
  std::function<void(const ScratchFolder&)> write;
};

void PrintTo(const ProductWrite& c, std::ostream* out) { *out << c.what; }

class ProductStillWriting : public ::testing::TestWithParam<ProductWrite> {};

TEST_P(ProductStillWriting, EndsWith016AndKeepsUsersDat) {
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(kLongRun);
  folder.write("users.dat", legacy);
  TerminalSession tool(answering_yes(folder, logs.file("stdout")));
  ASSERT_TRUE(stalled(tool, folder));
  GetParam().write(folder);
  const Bytes written_by_the_product = folder.read("users.dat");

  ASSERT_EQ(tool.wait_exit(), EBUSY) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "016"));
  EXPECT_EQ(tool.output().find("Done"), std::string::npos);
  ASSERT_TRUE(folder.exists("users.dat"));
  EXPECT_TRUE(same_records(folder.read("users.dat"), written_by_the_product, kLegacyUserRecordSize));
  // The conversion of what the run read (the product's change came after
  // those records), complete, and not taken for the product's data.
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
}

void write_at(const ScratchFolder& folder, int flags, off_t at, const Bytes& bytes) {
  const int fd = ::open(folder.file("users.dat").c_str(), O_WRONLY | flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ProductStillWriting,
    ::testing::Values(ProductWrite{"a_user_appended",
                                   [](const ScratchFolder& f) {
                                     write_at(f, 0, static_cast<off_t>(kLongRun * kLegacyUserRecordSize),
                                              Bytes(kLegacyUserRecordSize, 0x61));
                                   }},
                      ProductWrite{
                          "a_record_rewritten_in_place",
                          [](const ScratchFolder& f) { write_at(f, 0, 0, Bytes(kLegacyUserRecordSize, 0x62)); }},
                      // Only the change time tells this one from no write at all.
                      ProductWrite{"a_record_rewritten_in_place_its_time_put_back",
                                   [](const ScratchFolder& f) {
                                     struct stat before {};
                                     ASSERT_EQ(::stat(f.file("users.dat").c_str(), &before), 0);
                                     write_at(f, 0, 0, Bytes(kLegacyUserRecordSize, 0x63));
                                     const struct timespec times[2] = {before.st_atim, before.st_mtim};
                                     ASSERT_EQ(::utimensat(AT_FDCWD, f.file("users.dat").c_str(), times, 0), 0);
                                   }},
                      // Nothing the size or times show: the lease on users.dat tells, and
                      // the opening never waits for the run (it would hang here, the run
                      // being blocked on its unread terminal).
                      ProductWrite{"opened_for_writing_and_closed",
                                   [](const ScratchFolder& f) {
                                     const int fd = ::open(f.file("users.dat").c_str(), O_RDWR);
                                     ASSERT_GE(fd, 0);
                                     ::close(fd);
                                   }},
                      ProductWrite{"a_new_file_renamed_over_it",
                                   [](const ScratchFolder& f) {
                                     f.write("users.dat.new", legacy_records(kLongRun + 1));
                                     ASSERT_EQ(::rename(f.file("users.dat.new").c_str(), f.file("users.dat").c_str()),
                                               0);
                                   }}),
    [](const auto& test) { return std::string(test.param.what); });

// Run as root on data that the product's own account owns: the converted
// file is the product's too, with the same bits.
TEST(RunAsRoot, TheNewFileGetsTheOwnerGroupAndBitsOfTheOldOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kProductUser = 1234;
  constexpr gid_t kProductGroup = 1235;
  for (const bool new_file_exists : {false, true}) {
    SCOPED_TRACE(new_file_exists ? "users091.dat there before, root's" : "no users091.dat before");
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(3);
    folder.write("users.dat", legacy, 0660);
    ASSERT_EQ(::chown(folder.file("users.dat").c_str(), kProductUser, kProductGroup), 0);
    if (new_file_exists) folder.write("users091.dat", Bytes(10, 0), 0644);  // what a power cut leaves
    TerminalSession tool(answering_yes(folder, logs.file("stdout")));
    ASSERT_EQ(tool.wait_exit(20s), 0) << tool.screen();
    struct stat st {};
    ASSERT_EQ(::stat(folder.file("users091.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kProductUser);
    EXPECT_EQ(st.st_gid, kProductGroup);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
    EXPECT_FALSE(folder.exists("users.dat"));
  }
}

// An operator who is not the data's owner but is in its group: the new
// file cannot be given to the owner, but it goes to the data's group, so
// that the product's group can read it as it could read users.dat.
TEST(RunAsTheDatasGroup, TheNewFileGetsTheGroupAndBitsOfTheOldOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of another user and group needs root";
  constexpr uid_t kProductUser = 1234;
  constexpr gid_t kProductGroup = 1235;
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy, 0660);
  ASSERT_EQ(::chown(folder.file("users.dat").c_str(), kProductUser, kProductGroup), 0);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.unprivileged = true;
  options.groups = {kProductGroup};
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(20s), 0) << tool.screen() << file_text(logs.file("stdout"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.file("users091.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kProductGroup);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
}

// A bad spot in "users.dat": the records before it are converted, the
// report comes at the mark of the record that holds it, wherever that record
// stands in the run's batches.
TEST(BadSector, TheRecordsBeforeItAreConvertedAndTheReportComesAtItsMark) {
  constexpr std::size_t kRecords = 1200;
  for (const std::size_t bad_record : {std::size_t{0}, std::size_t{100}, std::size_t{1024}, std::size_t{1100}}) {
    SCOPED_TRACE("bad spot in record " + std::to_string(bad_record));
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(kRecords);
    folder.write("users.dat", legacy);
    TerminalOptions options = answering_yes(folder, logs.file("stdout"));
    options.command = {"env",
                       "LD_PRELOAD=" + std::string(BAD_SECTOR_SHIM_PATH),
                       "MALDREK_BAD_OFFSET=" + std::to_string(bad_record * kLegacyUserRecordSize + 17),
                       "MALDREK_BAD_READS=" + logs.file("bad-reads"),
                       "ASAN_OPTIONS=verify_asan_link_order=0",
                       tool_path()};
    TerminalSession tool(options);
    ASSERT_EQ(tool.wait_exit(20s), 161) << tool.screen();
    EXPECT_TRUE(reports(file_text(logs.file("stdout")), "161"));
    EXPECT_EQ(marks_written(tool.output()), bad_record + 1) << tool.screen();
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    const Bytes before_the_bad_spot(legacy.begin(),
                                    legacy.begin() + static_cast<std::ptrdiff_t>(bad_record * kLegacyUserRecordSize));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(before_the_bad_spot), kUserRecord091Size));
    // Read once ahead and once for its own record, not again for every
    // record near it.
    const std::string bad_reads = file_text(logs.file("bad-reads"));
    EXPECT_LE(std::count(bad_reads.begin(), bad_reads.end(), '\n'), 2);
  }
}

}  // namespace
