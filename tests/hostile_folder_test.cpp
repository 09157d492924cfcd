// A run as root in a folder that another account owns and writes, every name
// in it planted by that account (a child that has become it): the run
// follows no link, writes only a file it has created itself, and changes
// nothing outside the folder, whatever the account put there. And the
// product keeping "users.dat" mapped for writing: found by a lease before
// anything changes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "records/user_records.h"
#include "tests/support/detached_run.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kAccount = 1234;  // the product's service account, which owns the folder
constexpr gid_t kAccountGroup = 1235;

const Bytes kLegacy = legacy_records(3);
const Bytes kSecret(700, 0x53);  // root's own data, outside the folder
const Bytes kZeros(std::size_t{2} * kUserRecord091Size, 0);

// Runs `plant` in a child that has become the account, so that what it
// makes is made as that account would make it; plant's status 0 is success.
::testing::AssertionResult as_account(const std::function<int()>& plant) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kAccountGroup) != 0 || ::setuid(kAccount) != 0) ::_exit(98);
    ::_exit(plant() == 0 ? 0 : 97);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "no child";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the account's planting failed: " << status;
  }
  return ::testing::AssertionSuccess();
}

int write_file(const std::string& path, const Bytes& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && whole && ::chmod(path.c_str(), mode) == 0 ? 0 : -1;
}

// What a file is, as far as anyone can tell: its bytes, owner, group and
// mode; or what a link says.
struct Facts {
  Bytes bytes;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  std::string link;
  bool operator==(const Facts&) const = default;
};

// Every name below `root`, with its facts.
std::map<std::string, Facts> everything_in(const std::string& root) {
  std::map<std::string, Facts> all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    Facts f{{}, st.st_uid, st.st_gid, st.st_mode, {}};
    if (S_ISREG(st.st_mode)) f.bytes = ScratchFolder::read_path(entry.path().string());
    if (S_ISLNK(st.st_mode)) f.link = std::filesystem::read_symlink(entry.path()).string();
    all[entry.path().string()] = f;
  }
  return all;
}

// Everything a descriptor reads from the start.
Bytes read_all(int fd) {
  Bytes bytes;
  std::uint8_t buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
    at += n;
  }
}

// The folder the account owns, a root-only folder outside it, and another
// on a file system of its own where there is one.
struct World {
  ScratchFolder folder;
  ScratchFolder outside;
  std::unique_ptr<ScratchFolder> other_disk;
  bool made = false;

  World() {
    made = ::chown(folder.path().c_str(), kAccount, kAccountGroup) == 0 && ::chmod(folder.path().c_str(), 0755) == 0;
    ::chmod(outside.path().c_str(), 0755);
    outside.write("secret.dat", kSecret, 0600);
    outside.write("zeros.dat", kZeros, 0600);
    outside.write("accounts-own.dat", kSecret, 0600);
    made = made && ::chown(outside.file("accounts-own.dat").c_str(), kAccount, kAccountGroup) == 0;
    struct stat here {};
    struct stat shm {};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(outside.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
      other_disk = std::make_unique<ScratchFolder>("/dev/shm");
      ::chmod(other_disk->path().c_str(), 0755);
      other_disk->write("secret.dat", kSecret, 0600);
    }
  }
  std::string in_folder(const char* name) const { return folder.file(name); }
};

struct Hostile {
  const char* what;
  // Made by the account in `folder`; may name the paths outside it.
  std::function<int(const World&)> plant;
  int status;  // the run's, and --check's
  bool needs_other_disk = false;
};

void PrintTo(const Hostile& c, std::ostream* out) { *out << c.what; }

int the_data(const World& w) { return write_file(w.in_folder("users.dat"), kLegacy, 0640); }

int data_and(const World& w, const std::function<int()>& then) { return the_data(w) == 0 ? then() : -1; }

int link_091_to(const World& w, const std::string& target) {
  return data_and(w, [&] { return ::symlink(target.c_str(), w.in_folder("users091.dat").c_str()); });
}

class HostileFolder : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileFolder, TheRunChangesNothingOutsideItAndHandsNothingOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account, planted by it, needs root";
  const Hostile& c = GetParam();
  World world;
  ASSERT_TRUE(world.made);
  if (c.needs_other_disk && world.other_disk == nullptr) GTEST_SKIP() << "no second file system (/dev/shm) here";
  ASSERT_TRUE(as_account([&] { return c.plant(world); }));

  const auto outside_before = everything_in(world.outside.path());
  const auto other_before = world.other_disk ? everything_in(world.other_disk->path()) : decltype(outside_before){};
  // Descriptors opened before the run, on every plain file the account or
  // root could have opened: none may ever read a converted record.
  std::vector<std::pair<int, Bytes>> held;
  for (const auto& [path, facts] : everything_in(world.folder.path())) {
    if (!S_ISREG(facts.mode)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) held.emplace_back(fd, facts.bytes);
  }
  const std::string legacy_kind = world.folder.exists("users.dat") ? "there" : "absent";
  const auto folder_before = everything_in(world.folder.path());

  // --check says the same, and changes nothing either.
  const DetachedRun check = run_detached(world.folder, {"--check"});
  EXPECT_EQ(check.status, c.status) << check.out;
  EXPECT_EQ(everything_in(world.folder.path()), folder_before);

  ScratchFolder logs;
  TerminalSession tool(answering_yes(world.folder, logs.file("stdout")));
  ASSERT_EQ(tool.wait_exit(20s), c.status) << tool.screen() << file_text(logs.file("stdout"));

  EXPECT_EQ(everything_in(world.outside.path()), outside_before) << "a file outside the folder changed or was made";
  if (world.other_disk) {
    EXPECT_EQ(everything_in(world.other_disk->path()), other_before) << "a file on the other disk changed";
  }
  for (const auto& [fd, bytes] : held) {
    EXPECT_EQ(read_all(fd), bytes) << "a descriptor opened before the run reads what the run wrote";
    ::close(fd);
  }
  if (c.status != 0) {
    EXPECT_EQ(everything_in(world.folder.path()), folder_before) << "a refusal changed the folder";
    return;
  }
  // The conversion, in a file of its own that the account owns with the
  // bits of "users.dat".
  EXPECT_FALSE(world.folder.exists("users.dat"));
  EXPECT_TRUE(same_records(world.folder.read("users091.dat"), converted(kLegacy), kUserRecord091Size));
  struct stat st {};
  ASSERT_EQ(::lstat(world.in_folder("users091.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount);
  EXPECT_EQ(st.st_gid, kAccountGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_nlink, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, HostileFolder,
    ::testing::Values(
        Hostile{"new_name_linked_to_a_root_only_file",
                [](const World& w) { return link_091_to(w, w.outside.file("secret.dat")); }, ELOOP},
        Hostile{"new_name_linked_to_a_root_file_of_zeros",
                [](const World& w) { return link_091_to(w, w.outside.file("zeros.dat")); }, ELOOP},
        Hostile{"new_name_linked_to_nothing_in_a_root_folder",
                [](const World& w) { return link_091_to(w, w.outside.file("made-by-the-run.dat")); }, ELOOP},
        Hostile{"new_name_linked_to_another_file_system",
                [](const World& w) { return link_091_to(w, w.other_disk->file("made-by-the-run.dat")); }, ELOOP, true},
        Hostile{"old_name_linked_to_a_root_only_file",
                [](const World& w) {
                  return ::symlink(w.outside.file("secret.dat").c_str(), w.in_folder("users.dat").c_str());
                },
                ELOOP},
        Hostile{"old_name_linked_to_another_file_system",
                [](const World& w) {
                  return ::symlink(w.other_disk->file("secret.dat").c_str(), w.in_folder("users.dat").c_str());
                },
                ELOOP, true},
        Hostile{"new_name_a_second_name_of_a_file_outside",
                [](const World& w) {
                  return data_and(w, [&] {
                    return ::link(w.outside.file("accounts-own.dat").c_str(), w.in_folder("users091.dat").c_str());
                  });
                },
                EEXIST},
        Hostile{"new_name_the_accounts_file_of_other_data",
                [](const World& w) {
                  return data_and(w, [&] { return write_file(w.in_folder("users091.dat"), kSecret, 0666); });
                },
                ENOTEMPTY},
        Hostile{"new_name_a_fifo",
                [](const World& w) {
                  return data_and(w, [&] { return ::mkfifo(w.in_folder("users091.dat").c_str(), 0666); });
                },
                EINVAL},
        // Empty, as a rerun would find it, and open in the account's hands
        // (the held descriptors above): converted all the same, into a new
        // file that descriptor never sees.
        Hostile{"new_name_the_accounts_empty_file",
                [](const World& w) {
                  return data_and(w, [&] { return write_file(w.in_folder("users091.dat"), {}, 0666); });
                },
                0},
        Hostile{"nothing_planted", the_data, 0}),
    [](const auto& test) { return std::string(test.param.what); });

// The product keeps "users.dat" mapped for writing (its descriptor long
// closed), where a write changes neither size nor times: the run refuses
// before it changes anything, and the product's writes are all kept.
TEST(ProductStillRunning, AWritableMappingOfUsersDatRefusesTheRunBeforeAnyChange) {
  ScratchFolder folder;
  ScratchFolder logs;
  folder.write("users.dat", kLegacy);
  const int fd = ::open(folder.file("users.dat").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto* map = static_cast<std::uint8_t*>(::mmap(nullptr, kLegacy.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  map[1] = 0x71;  // the page is dirty and writable: later writes leave no trace in the times
  TerminalSession tool(answering_yes(folder, logs.file("stdout")));
  map[2] = 0x72;
  ASSERT_EQ(tool.wait_exit(20s), EBUSY) << tool.screen();
  map[3] = 0x73;
  ::munmap(map, kLegacy.size());
  EXPECT_TRUE(reports(file_text(logs.file("stdout")), "016"));
  EXPECT_FALSE(folder.exists("users091.dat"));
  Bytes expected = kLegacy;
  expected[1] = 0x71;
  expected[2] = 0x72;
  expected[3] = 0x73;
  EXPECT_EQ(folder.read("users.dat"), expected);
}

}  // namespace
