// Real resource faults and awkward things under the user files' names. Each
// case ends in bounded time with a message or a failure report, and
// "users.dat" is never lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "records/user_records.h"
#include "tests/support/detached_run.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"
#include "tool/diagnostics.h"

namespace {

using namespace std::chrono_literals;

struct HardInput {
  const char* what;
  std::function<void(const ScratchFolder&)> setup;
  bool unprivileged;
  int status;
  const char* outcome;  // row 8 when the status is 0, else the report's code
  std::function<void(const ScratchFolder&)> afterwards;
};

void PrintTo(const HardInput& c, std::ostream* out) { *out << c.what; }

const Bytes kLegacy = legacy_records(3);
const Bytes kOther(kUserRecord091Size, 0x5C);

void legacy_file(const ScratchFolder& f) { f.write("users.dat", kLegacy, 0666); }
void expect_legacy_unchanged(const ScratchFolder& f) {
  EXPECT_TRUE(same_records(f.read("users.dat"), kLegacy, kLegacyUserRecordSize));
}
mode_t kind_of(const ScratchFolder& f, const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::lstat(f.file(name).c_str(), &st), 0) << name;
  return st.st_mode & S_IFMT;
}

class HardInputs : public ::testing::TestWithParam<HardInput> {};

TEST_P(HardInputs, EndInBoundedTimeAndLoseNothing) {
  const HardInput& c = GetParam();
  ScratchFolder folder;
  ScratchFolder logs;
  c.setup(folder);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.unprivileged = c.unprivileged;
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(20s), c.status) << tool.screen();
  if (c.status == 0) {
    EXPECT_EQ(tool.row(8), c.outcome) << tool.screen();
    EXPECT_EQ(file_text(logs.file("stdout")), "");
  } else {
    EXPECT_TRUE(reports(file_text(logs.file("stdout")), c.outcome));
  }
  c.afterwards(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HardInputs,
    ::testing::Values(
        HardInput{"old_file_is_a_folder", [](const auto& f) { ::mkdir(f.file("users.dat").c_str(), 0777); }, false, 0,
                  kNoData, [](const auto& f) { EXPECT_EQ(kind_of(f, "users.dat"), S_IFDIR); }},
        HardInput{"old_file_is_a_fifo", [](const auto& f) { ::mkfifo(f.file("users.dat").c_str(), 0666); }, false, 0,
                  kNoData,
                  [](const auto& f) {
                    EXPECT_EQ(kind_of(f, "users.dat"), S_IFIFO);
                    EXPECT_FALSE(f.exists("users091.dat"));
                  }},
        // A link under either name is never followed: the run refuses before
        // anything changes, the link and what it names stay as they were.
        HardInput{"old_file_is_a_symlink_to_a_file",
                  [](const auto& f) {
                    f.write("real.dat", kLegacy);
                    EXPECT_EQ(::symlink("real.dat", f.file("users.dat").c_str()), 0);
                  },
                  false, ELOOP, "040",
                  [](const auto& f) {
                    EXPECT_EQ(kind_of(f, "users.dat"), S_IFLNK);
                    EXPECT_TRUE(same_records(f.read("real.dat"), kLegacy, kLegacyUserRecordSize));
                    EXPECT_FALSE(f.exists("users091.dat"));
                  }},
        HardInput{"old_file_is_a_dangling_symlink",
                  [](const auto& f) { EXPECT_EQ(::symlink("nowhere.dat", f.file("users.dat").c_str()), 0); }, false,
                  ELOOP, "040",
                  [](const auto& f) {
                    EXPECT_EQ(kind_of(f, "users.dat"), S_IFLNK);
                    EXPECT_FALSE(f.exists("nowhere.dat"));
                  }},
        HardInput{"new_file_is_a_folder",
                  [](const auto& f) {
                    legacy_file(f);
                    ::mkdir(f.file("users091.dat").c_str(), 0777);
                  },
                  false, EISDIR, "021", expect_legacy_unchanged},
        HardInput{"new_file_is_a_fifo",
                  [](const auto& f) {
                    legacy_file(f);
                    ::mkfifo(f.file("users091.dat").c_str(), 0666);
                    ::chmod(f.file("users091.dat").c_str(), 0666);
                  },
                  false, EINVAL, "022",
                  [](const auto& f) {
                    expect_legacy_unchanged(f);
                    EXPECT_EQ(f.mode("users091.dat"), 0666u);
                  }},
        HardInput{"new_file_is_read_only_and_holds_other_data",
                  [](const auto& f) {
                    legacy_file(f);
                    f.write("users091.dat", kOther, 0444);
                  },
                  true, ENOTEMPTY, "039",
                  [](const auto& f) {
                    expect_legacy_unchanged(f);
                    EXPECT_TRUE(same_records(f.read("users091.dat"), kOther, kUserRecord091Size));
                    EXPECT_EQ(f.mode("users091.dat"), 0444u);
                  }},
        HardInput{"new_file_is_a_symlink_to_a_read_only_file",
                  [](const auto& f) {
                    legacy_file(f);
                    f.write("real091.dat", kOther, 0444);
                    EXPECT_EQ(::symlink("real091.dat", f.file("users091.dat").c_str()), 0);
                  },
                  true, ELOOP, "040",
                  [](const auto& f) {
                    expect_legacy_unchanged(f);
                    EXPECT_EQ(kind_of(f, "users091.dat"), S_IFLNK);
                    EXPECT_TRUE(same_records(f.read("real091.dat"), kOther, kUserRecord091Size));
                  }},
        HardInput{"read_only_folder",
                  [](const auto& f) {
                    legacy_file(f);
                    ::chmod(f.path().c_str(), 0555);
                  },
                  true, EACCES, "013",
                  [](const auto& f) {
                    expect_legacy_unchanged(f);
                    EXPECT_FALSE(f.exists("users091.dat"));
                  }},
        HardInput{"read_only_folder_with_a_writable_new_file",
                  [](const auto& f) {
                    legacy_file(f);
                    f.write("users091.dat", Bytes(kUserRecord091Size, 0), 0666);  // what a power cut leaves
                    ::chmod(f.path().c_str(), 0555);
                  },
                  true, EACCES, "013",
                  [](const auto& f) {
                    // The earlier start may not be removed: both files stand as they were.
                    expect_legacy_unchanged(f);
                    EXPECT_EQ(f.read("users091.dat"), Bytes(kUserRecord091Size, 0));
                  }}),
    [](const auto& test) { return std::string(test.param.what); });

// Another process holds a write lease on "users091.dat" (a file server, a
// backup): the run says so at once (026) instead of waiting the kernel's
// lease-break time with nothing on the screen, and changes nothing.
TEST(HardInputs, ALeaseOnTheNewNameIsReportedAtOnce) {
  ScratchFolder folder;
  ScratchFolder logs;
  folder.write("users.dat", kLegacy);
  const Bytes conversion = converted(kLegacy);
  const Bytes earlier(conversion.begin(), conversion.begin() + 100);
  folder.write("users091.dat", earlier);
  const int fd = ::open(folder.file("users091.dat").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &ignore, &before);  // the run's open asks for the lease back
  ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  TerminalSession tool(answering_yes(folder, logs.file("stdout")));
  const int status = tool.wait_exit(20s);
  ::close(fd);
  ::sigaction(SIGIO, &before, nullptr);
  ASSERT_EQ(status, ETXTBSY) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "026"));
  EXPECT_EQ(folder.read("users091.dat"), earlier);
  expect_legacy_unchanged(folder);
}

// The conversion on screens smaller and larger than 80 x 25: the marks wrap
// at the last column, and the files come out the same.
TEST(HardInputs, ScreensOfOtherSizes) {
  for (const auto& [columns, rows] : {std::pair{40, 10}, {132, 50}}) {
    SCOPED_TRACE(std::to_string(columns) + " x " + std::to_string(rows));
    ScratchFolder folder;
    ScratchFolder logs;
    const Bytes legacy = legacy_records(100);
    folder.write("users.dat", legacy);
    TerminalOptions options = answering_yes(folder, logs.file("stdout"));
    options.columns = columns;
    options.rows = rows;
    TerminalSession tool(options);
    ASSERT_EQ(tool.wait_exit(20s), 0) << tool.screen();
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
    EXPECT_FALSE(folder.exists("users.dat"));
    const std::string line = progress_line(100);
    const auto last_rows = wrapped(line, columns);
    const int cursor_row = tool.cursor().row;
    EXPECT_EQ(tool.cursor().column, 1);
    EXPECT_EQ(tool.row(cursor_row - 1), last_rows.back()) << tool.screen();
  }
}

// `script` run by sh in a mount namespace of its own, with the tool as $1;
// status 99 when the namespace or the mount in it cannot be made.
std::vector<std::string> in_a_private_mount_namespace(const std::string& script) {
  return {"sh", "-c", "unshare -m true 2>/dev/null || exit 99; exec unshare -m sh -c \"$0\" sh \"$1\"", script,
          tool_path()};
}

// A small file system that cannot hold the conversion: the room for it is
// set aside before the first record, so the run ends there with 028, without
// filling the disk, and "users.dat" stays whole. Needs root for the private
// mount.
TEST(ResourceFaults, ADiskTooSmallEndsWith028BeforeAnyRecordAndKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(200);  // 88,000 bytes in, 168,400 out: more than the disk holds
  folder.write("users.dat", legacy);
  ::mkdir(folder.file("disk").c_str(), 0777);
  ::mkdir(folder.file("after").c_str(), 0777);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  const std::string script =
      "mount -t tmpfs -o size=192k tmpfs disk || exit 99; cp -p users.dat disk/ && cd disk && \"$1\"; "
      "status=$?; df -k . | tail -n 1 > ../after/df; cd .. && cp -p disk/* after/; exit $status";
  options.command = in_a_private_mount_namespace(script);
  TerminalSession tool(options);
  const int status = tool.wait_exit(20s);
  if (status == 99) GTEST_SKIP() << "no private mount can be made here (a chroot, a container without the right)";
  ASSERT_EQ(status, ENOSPC) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "028"));
  EXPECT_TRUE(same_records(folder.read("after/users.dat"), legacy, kLegacyUserRecordSize));
  EXPECT_EQ(folder.read("after/users091.dat").size(), 0u);
  EXPECT_EQ(marks_written(tool.output()), 0u) << tool.screen();
  EXPECT_EQ(tool.row(8), "Converting users") << tool.screen();
  // Nothing of the disk is kept by the run that could not fit: what it had
  // set aside is given back.
  std::istringstream df(file_text(folder.file("after/df")));
  std::string device, blocks, used;
  df >> device >> blocks >> used;
  EXPECT_LE(std::stoul(used), 100u) << file_text(folder.file("after/df"));
}

// "users.dat" on a read-only mount is data all the same: the tool ends with
// the report of why it cannot be converted (150, write-protected) and
// touches nothing, instead of saying that there is no user data.
TEST(ExistingData, OnAReadOnlyMountEndsWith150AndTouchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(3);
  folder.write("users.dat", legacy);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  const std::string script = "mount --bind . . && mount -o remount,bind,ro . . || exit 99; cd \"$PWD\" && exec \"$1\"";
  options.command = in_a_private_mount_namespace(script);
  TerminalSession tool(options);
  const int status = tool.wait_exit(20s);
  if (status == 99) GTEST_SKIP() << "no private mount can be made here (a chroot, a container without the right)";
  ASSERT_EQ(status, 150) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "150"));
  EXPECT_EQ(tool.row(8), "1. Yes    2. No") << tool.screen();
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// A folder its owner may write and enter but not list (0300): the run cannot
// lock it or sync it, and converts all the same.
TEST(ExistingData, AFolderThatMayNotBeListedIsConvertedWithoutItsLock) {
  ScratchFolder outer;
  const std::string data = outer.file("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const Bytes legacy = legacy_records(3);
  outer.write("data/users.dat", legacy);
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) {
    ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((data + "/users.dat").c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(data.c_str(), 0300), 0);
  TerminalOptions options;
  options.folder = data;
  options.typed_ahead = "1";
  options.unprivileged = as_nobody;
  TerminalSession tool(options);
  const int status = tool.wait_exit(20s);
  ::chmod(data.c_str(), 0700);
  ASSERT_EQ(status, 0) << tool.screen();
  EXPECT_EQ(tool.row(8), progress_line(3)) << tool.screen();
  EXPECT_TRUE(same_records(outer.read("data/users091.dat"), converted(legacy), kUserRecord091Size));
  EXPECT_FALSE(outer.exists("data/users.dat"));
}

// --check in real folders: what a run would do, a line each, and the status
// the run would end with; and it touches nothing.
TEST(PreflightCheck, SaysWhatARunWouldDoAndEndsWithItsStatus) {
  const Bytes legacy = legacy_records(3);
  const Bytes conversion = converted(legacy);
  const struct {
    const char* what;
    std::function<void(const ScratchFolder&)> prepare;
    int status;
    const char* says;
  } cases[] = {
      {"a ready folder", [&](const ScratchFolder& f) { f.write("users.dat", legacy); }, 0,
       "outcome: a run would convert 3 records into users091.dat and delete users.dat"},
      {"a rerun over the start of the conversion",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         f.write("users091.dat", Bytes(conversion.begin(), conversion.begin() + 1000));
       },
       0, "the users091.dat there holds only the start of this conversion, which a run would remove first"},
      {"data the run would refuse to remove",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         f.write("users091.dat", Bytes(900, 0x42));
       },
       39, "outcome: a run would end with Runtime error 039"},
      {"users091.dat linked to users.dat",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         ASSERT_EQ(::link(f.file("users.dat").c_str(), f.file("users091.dat").c_str()), 0);
       },
       31, ", mode 0644; 2 names (hard links)\nusers091.dat: "},  // users.dat's line, whoever owns it
      {"users091.dat with a second name elsewhere",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         f.write("elsewhere.dat", Bytes(conversion.begin(), conversion.begin() + 10));
         ASSERT_EQ(::link(f.file("elsewhere.dat").c_str(), f.file("users091.dat").c_str()), 0);
       },
       17, "outcome: a run would end with Runtime error 017"},
      {"users.dat a symbolic link",
       [&](const ScratchFolder& f) {
         f.write("real.dat", legacy);
         ASSERT_EQ(::symlink("real.dat", f.file("users.dat").c_str()), 0);
       },
       40, "users.dat: a symbolic link, which a run never follows\n"},
      {"users091.dat a symbolic link that leads nowhere",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         ASSERT_EQ(::symlink("nowhere.dat", f.file("users091.dat").c_str()), 0);
       },
       40, "users091.dat: a symbolic link, which a run never follows\n"},
      {"a folder under the new name",
       [&](const ScratchFolder& f) {
         f.write("users.dat", legacy);
         ::mkdir(f.file("users091.dat").c_str(), 0777);
       },
       21, "users091.dat: a folder"},
      {"converted already", [&](const ScratchFolder& f) { f.write("users091.dat", conversion); }, 0,
       "outcome: User data has already been converted"},
      {"no data", [](const ScratchFolder&) {}, 0, "outcome: No user data exists to be converted"},
      {"a trailing part record", [&](const ScratchFolder& f) { f.write("users.dat", Bytes(440 * 2 + 5, 1)); }, 0,
       "users.dat: 2 records (885 bytes), 5 trailing bytes that a run would not convert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    c.prepare(folder);
    const Bytes legacy_before = folder.exists("users.dat") ? folder.read("users.dat") : Bytes{};
    const DetachedRun run = run_detached(folder, {"--check"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    if (folder.exists("users.dat")) {
      EXPECT_TRUE(same_records(folder.read("users.dat"), legacy_before, kLegacyUserRecordSize));
    }
  }
}

// A users.dat with an access list: the check names its entries beyond the
// bits, so that what the converted file will carry is seen beforehand.
TEST(PreflightCheck, NamesTheAccessList) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3), 0600);
  // user::rw-, user:4242:r--, group::---, mask::r--, other::---
  const unsigned char list[] = {2, 0,    0,    0,    1,    0,    6,    0, 0xFF, 0xFF, 0xFF, 0xFF, 2,    0,    4,
                                0, 0x92, 0x10, 0,    0,    4,    0,    0, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0,
                                4, 0,    0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
  if (::setxattr(folder.file("users.dat").c_str(), "system.posix_acl_access", list, sizeof list, 0) != 0) {
    GTEST_SKIP() << "no access lists on this file system: " << std::strerror(errno);
  }
  const DetachedRun run = run_detached(folder, {"--check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find(", mode 0640, access list user:4242:r--,mask::r--\n"), std::string::npos) << run.out;
}

// Standard output and error closed by whatever started the check: they are
// the null device, so that no file the check opens takes their numbers and
// the answer's line goes nowhere instead of failing; the status is the
// outcome's, and no file of the folder changes.
TEST(PreflightCheck, WithStandardOutputAndErrorClosed) {
  ScratchFolder folder;
  const Bytes legacy = legacy_records(3);
  const Bytes start = converted(legacy);
  folder.write("users.dat", legacy);
  folder.write("users091.dat", Bytes(start.begin(), start.begin() + 1000));
  const std::string command = "cd '" + folder.path() + "' && '" + tool_path() + "' --check >&- 2>&-";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder.read("users.dat"), legacy);
  EXPECT_EQ(folder.read("users091.dat"), Bytes(start.begin(), start.begin() + 1000));
}

// A conversion stopped in the middle of its run (by a signal, or left at a
// terminal after Ctrl-Z): the check names it, by its process and as
// stopped, as the holder of the folder and of users.dat, and tells the
// operator to let it finish or end it, not to stop the product. It starts
// with the folder it looked at, so that a check in the wrong folder shows.
TEST(PreflightCheck, NamesAStoppedConversionAndTheFolder) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(100000));
  TerminalSession tool(answering_yes(folder));
  ASSERT_TRUE(folder.wait_until_not_empty("users091.dat")) << tool.screen();
  tool.send_signal(SIGSTOP);
  const DetachedRun run = run_detached(folder, {"--check"});
  const std::string process = "process " + std::to_string(tool.pid()) + " (maldrek-convert, stopped)";
  EXPECT_EQ(run.status, 11) << run.out;
  EXPECT_EQ(run.out.rfind("In " + folder.real_path() + ":\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("another conversion holds it now, " + process + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("product: " + process + " has users.dat open: let that conversion finish, or end it"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("stop the product"), std::string::npos) << run.out;
}

// The product still running, users.dat open for writing (here by the test
// itself) or mapped for writing after its descriptor is closed: the check
// says a run would refuse with 016, and who has it open. Only a lease tells
// the mapping apart, which the file's owner or root may take.
TEST(PreflightCheck, SeesAWriterOfUsersDat) {
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped for writing" : "open for writing");
    ScratchFolder folder;
    folder.write("users.dat", legacy_records(3));
    const int fd = ::open(folder.file("users.dat").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = mapped ? ::mmap(nullptr, 440, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    if (mapped) {
      ASSERT_NE(map, MAP_FAILED);
      ::close(fd);
    }
    const DetachedRun run = run_detached(folder, {"--check"});
    mapped ? ::munmap(map, 440) : ::close(fd);
    EXPECT_EQ(run.status, 16) << run.out;
    EXPECT_NE(run.out.find("outcome: a run would end with Runtime error 016: "), std::string::npos) << run.out;
    if (!mapped) {
      EXPECT_NE(run.out.find("product: process " + std::to_string(::getpid()) +
                             " (hard_inputs_tes) has users.dat open: stop the product before the run"),
                std::string::npos)
          << run.out;
    }
  }
}

// Another conversion holding the folder now: the check meets its lock as a
// run would, names who holds it, and says the run would end with 011.
TEST(PreflightCheck, SeesAnotherConversionsLockAndChangesNothing) {
  ScratchFolder folder;
  folder.write("users.dat", legacy_records(3));
  const int held = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const DetachedRun run = run_detached(folder, {"--check"});
  ::close(held);
  EXPECT_EQ(run.status, 11) << run.out;
  EXPECT_NE(run.out.find("another conversion holds it now, process " + std::to_string(::getpid()) + " ("),
            std::string::npos)
      << run.out;
  // The check itself, traced over a rerun's folder (an earlier start to
  // remove, a file to create, users.dat to delete): the run's own opens, and
  // not one call that changes a file or a name.
  const Bytes legacy = legacy_records(3);
  const Bytes conversion = converted(legacy);
  folder.write("users091.dat", Bytes(conversion.begin(), conversion.begin() + 1000));
  const auto everything = [&] {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const Bytes bytes = ScratchFolder::read_path(entry.path().string());
      all += entry.path().filename().string() + ":" + std::string(bytes.begin(), bytes.end()) + "\n";
    }
    return all;
  };
  const std::string before = everything();
  ScratchFolder logs;
  const std::string command = "cd '" + folder.path() +
                              "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=%file,%desc -o '" +
                              logs.file("trace") + "' '" + tool_path() + "' --check >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string trace = file_text(logs.file("trace"));
  for (const char* forbidden : {"ftruncate", "unlink", "rename", "pwrite", "fallocate", "fchmod", "fchown", "setxattr",
                                "removexattr", "O_CREAT", "mkdir", "utime", "sync"}) {
    EXPECT_EQ(trace.find(forbidden), std::string::npos) << forbidden << " in\n" << trace;
  }
  EXPECT_NE(trace.find("O_RDWR"), std::string::npos) << "not the run's own open of users.dat:\n" << trace;
  EXPECT_EQ(everything(), before);
}

// The manual's DIAGNOSTICS and the README's list carry every entry that
// --explain gives, word for word.
TEST(Diagnostics, TheManualAndTheReadmeCarryEveryEntry) {
  const std::string manual = file_text(std::string(MALDREK_SOURCE_DIR) + "/man/maldrek-convert.1");
  const std::string readme = file_text(std::string(MALDREK_SOURCE_DIR) + "/README.md");
  for (const Diagnostic& d : diagnostics()) {
    char code[8];
    std::snprintf(code, sizeof code, "%03u", static_cast<unsigned>(d.code));
    SCOPED_TRACE(code);
    // A sentence there: its first letter upper case, unless it names a file.
    std::string meaning = d.meaning;
    if (meaning.rfind("users", 0) != 0) meaning[0] = static_cast<char>(std::toupper(meaning[0]));
    EXPECT_NE(manual.find(std::string(".B ") + code + "\n" + meaning + ".\nWhat to do: " + d.remedy + "."),
              std::string::npos);
    EXPECT_NE(
        readme.find(std::string("| `Runtime error ") + code + " at ...` | " + d.meaning + " | " + d.remedy + " |"),
        std::string::npos);
  }
}

// A file-size limit smaller than the conversion is found before anything
// changes (EFBIG, 27) and reported, not met by a write that the limit's
// signal would end unannounced: users091.dat is not even created.
TEST(ResourceFaults, AFileSizeLimitIsFoundBeforeAnythingChanges) {
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = legacy_records(100);
  folder.write("users.dat", legacy);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.command = {"prlimit", "--fsize=20000", tool_path()};
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(20s), EFBIG) << tool.screen();
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "027"));
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// Standard output that cannot take the report: the status still carries the
// code, and a closed pipe does not kill the process first.
TEST(ResourceFaults, AReportThatCannotBeWrittenStillSetsTheStatus) {
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "closed pipe" : "/dev/full");
    ScratchFolder folder;
    ScratchFolder logs;
    folder.write("users.dat", kLegacy);
    ::mkdir(folder.file("users091.dat").c_str(), 0777);
    TerminalOptions options = answering_yes(folder, logs.file("stdout"));
    options.stdout_path = pipe ? "" : "/dev/full";
    options.stdout_closed_pipe = pipe;
    TerminalSession tool(options);
    EXPECT_EQ(tool.wait_exit(20s), EISDIR) << tool.screen();
    EXPECT_TRUE(same_records(folder.read("users.dat"), kLegacy, kLegacyUserRecordSize));
  }
}

// No terminal at all: one line on standard error, status 1, no file touched.
TEST(HardInputs, NoTerminalAtAll) {
  ScratchFolder folder;
  folder.write("users.dat", kLegacy);
  const DetachedRun run = run_detached(folder);
  ASSERT_EQ(run.status, 1) << "the tool did not end without a terminal";
  EXPECT_EQ(run.err.rfind("maldrek-convert: no terminal", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(same_records(folder.read("users.dat"), kLegacy, kLegacyUserRecordSize));
  EXPECT_FALSE(folder.exists("users091.dat"));
}

// Every status a signal can end the tool with has its explanation, whether
// the code is also a report's (150 to 160) or not.
TEST(CommandLine, ExplainNamesTheSignalOfEveryStatusFrom129To160) {
  ScratchFolder folder;
  for (int status = 129; status <= 160; ++status) {
    SCOPED_TRACE(status);
    const DetachedRun run = run_detached(folder, {"--explain", std::to_string(status)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(std::to_string(status) + ": ", 0) == 0 ||
                  run.out.rfind(std::to_string(status) + " as an exit status", 0) == 0,
              true)
        << run.out;
    if (status < 160) {
      EXPECT_NE(run.out.find(" as an exit status with no report: the signal SIG"), std::string::npos) << run.out;
    }
  }
}

// --help and --version (and their short forms) answer without a terminal,
// the first of several answering; --explain needs one code; any other
// argument is refused with one usage line. None of them touches a file.
TEST(CommandLine, HelpAndVersionAnswerAndAnythingElseIsRefused) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* out_starts;  // nullptr: nothing on standard output
  } cases[] = {
      {{"--help"}, 0, "Usage: maldrek-convert [--check"},
      {{"-h"}, 0, "Usage: maldrek-convert [--check"},
      {{"--version"}, 0, "maldrek-convert 0.91.0\n"},
      {{"-V"}, 0, "maldrek-convert 0.91.0\n"},
      {{"--help", "--version"}, 0, "Usage: maldrek-convert [--check"},
      {{"--version", "--help"}, 0, "maldrek-convert 0.91.0\n"},
      {{"--explain", "16"}, 0, "016: users.dat was written"},
      {{"--explain", "039"}, 0, "039: users091.dat holds data this conversion did not write\n"},
      {{"--explain", "7"}, 0, "007: the system's error number 7 for a file operation (Argument list too long)\n"},
      {{"--explain", "5"}, 0, "005: the terminal failed or went away while the tool wrote to it"},
      {{"--explain", "254"}, 0, "254: the system reported a failure that has no code of its own here\n"},
      {{"--explain", "255"}, 0, "255: the break key"},
      {{"--explain", "143"}, 0, "143 as an exit status with no report: the signal SIGTERM ended the tool"},
      {{"--explain", "0"}, 2, nullptr},
      {{"--explain", "000"}, 2, nullptr},
      {{"--explain", "256"}, 2, nullptr},
      {{"--explain", ""}, 2, nullptr},
      {{"--explain"}, 2, nullptr},
      {{"--explain", "1x"}, 2, nullptr},
      {{"--explain", "1", "2"}, 2, nullptr},
      {{"--check", "now"}, 2, nullptr},
      {{"--check", "--version"}, 2, nullptr},
      {{"--dry-run"}, 2, nullptr},
      {{"users.dat"}, 2, nullptr},
      {{""}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchFolder folder;
    folder.write("users.dat", kLegacy);
    const DetachedRun run = run_detached(folder, c.arguments);
    EXPECT_EQ(run.status, c.status);
    if (c.out_starts != nullptr) {
      EXPECT_EQ(run.out.rfind(c.out_starts, 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find("usage: maldrek-convert"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(same_records(folder.read("users.dat"), kLegacy, kLegacyUserRecordSize));
    EXPECT_FALSE(folder.exists("users091.dat"));
  }
  // An answer that standard output cannot take is no answer.
  for (const char* arguments : {"--help", "--version", "--check", "--explain 13"}) {
    SCOPED_TRACE(arguments);
    ScratchFolder folder;
    const std::string command =
        "cd '" + folder.path() + "' && '" + tool_path() + "' " + arguments + " >/dev/full 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  const DetachedRun help = run_detached(ScratchFolder(), {"--help"});
  for (const char* must : {"users.dat", "Ctrl-\\", "man maldrek-convert"}) {
    EXPECT_NE(help.out.find(must), std::string::npos) << must;
  }
}

}  // namespace
