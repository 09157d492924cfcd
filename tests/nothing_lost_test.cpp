// User data kept safe in the operator's real world: a second run at once, a
// "users091.dat" that is "users.dat" under another name, a product still
// writing "users.dat", a run as root on another user's data, a bad sector.
// Real processes on pseudo-terminals and real files; only the bad sector is
// made by a small shim, since a disk cannot be made to fail here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// What a run did whose first call of `call` on `path` strace held back for
// 1.5 s while `change` acted on the folder.
struct HeldRun {
  int status = -1;
  std::string report;  // standard output
  std::string output;  // what the terminal received
  std::string screen;
};

HeldRun run_changed_at(const ScratchFolder& folder, const std::string& call, const std::string& path,
                       const std::function<void(const ScratchFolder&)>& change) {
  const ScratchFolder logs;
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.command = {"env",      "ASAN_OPTIONS=detect_leaks=0",
                     "strace",   "-qq",
                     "-o",       logs.file("trace"),
                     "-P",       path,
                     "-P",       folder.real_path() + "/" + path,
                     "-e",       "trace=" + call,
                     "-e",       "inject=" + call + ":delay_enter=1500000:when=1",
                     tool_path()};
  TerminalSession tool(options);
  HeldRun run;
  if (!tool.wait_until([&] { return file_text(logs.file("trace")).find(call + "(") != std::string::npos; })) {
    ADD_FAILURE() << "the run never made " << call << "\n" << tool.screen();
    return run;
  }
  change(folder);
  run.status = tool.wait_exit(20s);
  run.report = file_text(logs.file("stdout"));
  run.output = tool.output();
  run.screen = tool.screen();
  return run;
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
  folder.write("users.dat", legacy_records(3));
  const Bytes replacement = legacy_records(5);
  const HeldRun run = run_changed_at(folder, "fcntl", "users.dat", [&](const ScratchFolder& f) {
    ASSERT_EQ(::rename(f.file("users.dat").c_str(), f.file("converted-away.dat").c_str()), 0);
    f.write("users.dat", replacement);
  });
  ASSERT_EQ(run.status, ENOENT) << run.screen;
  EXPECT_TRUE(reports(run.report, "002"));
  EXPECT_TRUE(same_records(folder.read("users.dat"), replacement, kLegacyUserRecordSize));
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// "users091.dat" taken away while the run syncs it, before "users.dat" goes:
// the product would find no converted data, so the run keeps "users.dat" and
// ends with 116 instead of "Done".
TEST(NameTakenAway, TheConvertedFileGoneBeforeTheDeleteKeepsUsersDat) {
  const Bytes legacy = legacy_records(3);
  const struct {
    const char* what;
    std::function<void(const ScratchFolder&)> take;
  } cases[] = {
      {"removed", [](const ScratchFolder& f) { ASSERT_EQ(::unlink(f.file("users091.dat").c_str()), 0); }},
      {"renamed",
       [](const ScratchFolder& f) {
         ASSERT_EQ(::rename(f.file("users091.dat").c_str(), f.file("elsewhere.dat").c_str()), 0);
       }},
      {"replaced by another file",
       [](const ScratchFolder& f) {
         f.write("other.dat", Bytes(842, 0x41));
         ASSERT_EQ(::rename(f.file("other.dat").c_str(), f.file("users091.dat").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    folder.write("users.dat", legacy);
    const HeldRun run = run_changed_at(folder, "fsync", "users091.dat", c.take);
    ASSERT_EQ(run.status, ESTALE) << run.screen;
    EXPECT_TRUE(reports(run.report, "116"));
    EXPECT_EQ(run.output.find("Done"), std::string::npos);
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  }
}

// A name changed in the instant before the delete (a watcher that acts on
// the run's own steps, another process exchanging the two names): the run
// removes only its own "users.dat", and what stands under the names stays.
TEST(NameTakenAway, OnlyTheRunsOwnUsersDatIsDeleted) {
  const Bytes legacy = legacy_records(3);
  const Bytes newer = legacy_records(5);
  const struct {
    const char* what;
    std::function<void(const ScratchFolder&)> change;
    Bytes users_dat;     // what "users.dat" holds afterwards
    Bytes users091_dat;  // and "users091.dat"
  } cases[] = {
      {"a newer users.dat renamed over it",
       [&](const ScratchFolder& f) {
         f.write("users.dat.new", newer);
         ASSERT_EQ(::rename(f.file("users.dat.new").c_str(), f.file("users.dat").c_str()), 0);
       },
       newer, converted(legacy)},
      {"the two names exchanged",
       [](const ScratchFolder& f) {
         constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE
         ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, f.file("users.dat").c_str(), AT_FDCWD,
                             f.file("users091.dat").c_str(), kExchange),
                   0)
             << std::strerror(errno);
       },
       converted(legacy), legacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    folder.write("users.dat", legacy);
    const HeldRun run = run_changed_at(folder, "renameat2", "users.dat", c.change);
    ASSERT_EQ(run.status, EBUSY) << run.screen;
    EXPECT_TRUE(reports(run.report, "016"));
    EXPECT_EQ(run.output.find("Done"), std::string::npos);
    EXPECT_EQ(folder.read("users.dat"), c.users_dat);
    EXPECT_EQ(folder.read("users091.dat"), c.users091_dat);
  }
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

// An ordinary operator who is not the data's owner has no lease on
// "users.dat": a record rewritten in place with its modification time put
// back is seen by its change time alone, and the run keeps "users.dat".
TEST(ProductStillWritingWithoutALease, ARecordRewrittenWithItsTimePutBackEndsWith016) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's users.dat needs root to plant";
  constexpr uid_t kProductUser = 1234;
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(kLongRun);
  folder.write("users.dat", legacy, 0666);
  ASSERT_EQ(::chown(folder.file("users.dat").c_str(), kProductUser, kProductUser), 0);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.unprivileged = true;
  TerminalSession tool(options);
  ASSERT_TRUE(stalled(tool, folder));
  struct stat before {};
  ASSERT_EQ(::stat(folder.file("users.dat").c_str(), &before), 0);
  write_at(folder, 0, 0, Bytes(kLegacyUserRecordSize, 0x63));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.file("users.dat").c_str(), times, 0), 0);
  const Bytes written_by_the_product = folder.read("users.dat");
  ASSERT_EQ(tool.wait_exit(), EBUSY) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "016"));
  EXPECT_EQ(folder.read("users.dat"), written_by_the_product);
}

// A POSIX access list as Linux keeps it (system.posix_acl_access and
// system.posix_acl_default): a version, then a tag, rights and an id per
// entry, little-endian.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t rights;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kNamedUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int b = 0; b < size; ++b) bytes.push_back(static_cast<char>(value >> (8 * b) & 0xFF));
  };
  put(2, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.rights, 2);
    put(e.id, 4);
  }
  return bytes;
}

std::string acl_of(const std::string& path) {
  char bytes[1024];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  return n < 0 ? "" : std::string(bytes, static_cast<std::size_t>(n));
}

// Whether the account `uid` (with `gid` as its only group) can read the file.
bool readable_by(const std::string& path, uid_t uid, gid_t gid) {
  const std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                              " --clear-groups cat '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

constexpr uid_t kReader = 1234;       // named in an access list
constexpr uid_t kGroupMember = 4321;  // of the file's group, 1235
constexpr gid_t kFileGroup = 1235;

// "users091.dat" is readable by exactly those who could read "users.dat":
// its access list is the old file's, and nothing the folder's default list
// would add.
TEST(AccessList, TheConvertedFileHasExactlyTheAccessListOfTheOld) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts other than the test's need root";
  const std::string named_reader = acl_bytes(
      {{kUserObj, 6, kNoId}, {kNamedUser, 4, kReader}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  const struct {
    const char* what;
    mode_t mode;
    std::string access;   // users.dat's list, none when empty
    std::string folders;  // the folder's default list, none when empty
    bool reader_reads;    // whether kReader may read users091.dat
    bool group_reads;     // and a member of its group
  } cases[] = {
      {"a private users.dat in a folder whose default list names a reader", 0640, "", named_reader, false, true},
      {"a users.dat whose list names a reader, its group shut out", 0600, named_reader, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(3);
    folder.write("users.dat", legacy, c.mode);
    const std::string users_dat = folder.file("users.dat");
    ASSERT_EQ(::chown(users_dat.c_str(), 0, kFileGroup), 0);
    if (!c.access.empty() &&
        ::setxattr(users_dat.c_str(), "system.posix_acl_access", c.access.data(), c.access.size(), 0) != 0) {
      GTEST_SKIP() << "no access lists on this file system: " << std::strerror(errno);
    }
    if (!c.folders.empty()) {
      ASSERT_EQ(::setxattr(folder.path().c_str(), "system.posix_acl_default", c.folders.data(), c.folders.size(), 0), 0)
          << std::strerror(errno);
    }
    ASSERT_EQ(readable_by(users_dat, kReader, kReader), c.reader_reads);
    ASSERT_EQ(readable_by(users_dat, kGroupMember, kFileGroup), c.group_reads);
    TerminalSession tool(answering_yes(folder, logs.file("stdout")));
    ASSERT_EQ(tool.wait_exit(20s), 0) << tool.screen() << file_text(logs.file("stdout"));
    const std::string converted_file = folder.file("users091.dat");
    EXPECT_EQ(acl_of(converted_file), c.access);
    EXPECT_EQ(folder.mode("users091.dat"), c.mode == 0600 && !c.access.empty() ? 0640u : c.mode);
    EXPECT_EQ(readable_by(converted_file, kReader, kReader), c.reader_reads);
    EXPECT_EQ(readable_by(converted_file, kGroupMember, kFileGroup), c.group_reads);
  }
}

// Killed right after "users091.dat" is created, before its owner, list and
// bits are set: what is left can be read by nobody else, whatever the
// folder's default list would give.
TEST(AccessList, AKillRightAfterTheCreationLeavesAFileNobodyElseReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "accounts other than the test's need root";
  ScratchFolder folder;
  ScratchFolder logs;
  folder.write("users.dat", legacy_records(3), 0644);
  const std::string open_to_reader = acl_bytes(
      {{kUserObj, 6, kNoId}, {kNamedUser, 6, kReader}, {kGroupObj, 6, kNoId}, {kMask, 6, kNoId}, {kOther, 4, kNoId}});
  if (::setxattr(folder.path().c_str(), "system.posix_acl_default", open_to_reader.data(), open_to_reader.size(), 0) !=
      0) {
    GTEST_SKIP() << "no access lists on this file system: " << std::strerror(errno);
  }
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.command = {"env",      "ASAN_OPTIONS=detect_leaks=0",
                     "strace",   "-qq",
                     "-o",       logs.file("trace"),
                     "-e",       "inject=fgetxattr:signal=SIGKILL:when=1",
                     tool_path()};
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(20s), 128 + SIGKILL) << tool.screen();
  ASSERT_TRUE(folder.exists("users091.dat"));
  EXPECT_FALSE(readable_by(folder.file("users091.dat"), kReader, kReader));
  EXPECT_FALSE(readable_by(folder.file("users091.dat"), kGroupMember, 0));
}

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
