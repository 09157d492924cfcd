// --check and the run agree: in each folder state, as root and as an
// ordinary user, --check and then the run on the very same state end with
// the same status, and what --check says a run would do is what it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherAccount = 1234;

// Who runs both: root, or an ordinary user (nobody when the tests run as
// root, else the user running them).
enum class Who { kRoot, kOrdinary };

uid_t uid_of(Who who) {
  if (who == Who::kRoot) return 0;
  return ::geteuid() == 0 ? kNobody : ::geteuid();
}

// The files a state names, given to `owner` (as far as this process may).
void give(const ScratchFolder& folder, const char* name, uid_t owner) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(folder.file(name).c_str(), owner, owner), 0) << name;
}

struct Disk {
  const char* what;
  const char* script;  // makes ./disk, with the state's files in it; RUNNER stands for the uid
};
constexpr Disk kNoDisk{"", ""};
// 192 KiB: the sample's users.dat and nothing like the room its conversion needs.
constexpr Disk kSmallDisk{"a small disk", "mkdir disk && mount -t tmpfs -o size=192k tmpfs disk"};
// Half of it kept for root: room enough for root's run, not for an ordinary
// user's.
constexpr Disk kReservedDisk{"a disk whose free room is reserved for root",
                             "truncate -s 16M image && mkfs.ext4 -q -m 50 image && mkdir disk && "
                             "mount -o loop image disk"};

struct State {
  const char* what;
  std::size_t records;
  // Makes the state in the folder, the runner's uid given.
  std::function<void(const ScratchFolder&, uid_t)> prepare;
  int root_status;      // what both end with as root
  int ordinary_status;  // and as an ordinary user
  Disk disk = kNoDisk;
  bool other_account = false;  // a file of another account's, which only root can plant
};

struct Outcome {
  int check_status = -1;
  std::string check_said;
  int run_status = -1;
  std::string report;  // the run's standard output
  std::string screen;
  bool skipped = false;
};

// --check, then the run with '1' typed ahead, in the same shell, on the same
// state; on a disk of its own in a private mount where the state asks.
Outcome check_then_run(const State& state, Who who, const ScratchFolder& folder) {
  const ScratchFolder logs;
  const uid_t runner = uid_of(who);
  const bool drop = who == Who::kOrdinary && ::geteuid() == 0;
  const std::string run_as =
      drop ? "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) + " --clear-groups"
           : "";
  std::string script = "set -u; ";
  if (state.disk.script[0] != '\0') {
    script += "{ " + std::string(state.disk.script) + "; } >/dev/null 2>&1 || exit 99; cp -a users*.dat disk/ && ";
    script += "chown " + std::to_string(runner) + " disk && cd disk && ";
  }
  script += run_as + " \"$1\" --check >\"$0/check\" 2>&1; echo $? >\"$0/check-status\"; exec " + run_as + " \"$1\"";
  TerminalOptions options = answering_yes(folder, logs.file("report"));
  const std::string tool = drop ? tool_path_for_other_users() : tool_path();
  if (state.disk.script[0] != '\0') {
    options.command = {
        "sh",   "-c",        "unshare -m true 2>/dev/null || exit 99; exec unshare -m sh -c \"$0\" \"$1\" \"$2\"",
        script, logs.path(), tool};
  } else {
    options.command = {"sh", "-c", script, logs.path(), tool};
  }
  TerminalSession session(options);
  Outcome o;
  o.run_status = session.wait_exit(60s);
  o.skipped = o.run_status == 99;
  o.screen = session.screen();
  o.check_said = file_text(logs.file("check"));
  const std::string status = file_text(logs.file("check-status"));
  if (!status.empty()) o.check_status = std::stoi(status);
  o.report = file_text(logs.file("report"));
  return o;
}

// The code in "outcome: a run would end with Runtime error NNN", empty when
// the check promises no failure.
std::string promised_code(const std::string& said) {
  const std::string mark = "outcome: a run would end with Runtime error ";
  const std::size_t at = said.find(mark);
  return at == std::string::npos ? "" : said.substr(at + mark.size(), 3);
}

}  // namespace

TEST(CheckAndRun, AgreeInEveryFolderState) {
  const Bytes legacy = legacy_records(3);
  const Bytes conversion = converted(legacy);
  const auto data = [&](const ScratchFolder& f, uid_t owner, mode_t mode = 0644) {
    f.write("users.dat", legacy, mode);
    give(f, "users.dat", owner);
  };
  const auto earlier = [&](const ScratchFolder& f, const Bytes& bytes, uid_t owner, mode_t mode) {
    f.write("users091.dat", bytes, mode);
    give(f, "users091.dat", owner);
  };
  const Bytes start_of_conversion(conversion.begin(), conversion.begin() + 1000);
  const Bytes other_data(900, 0x42);
  const State states[] = {
      {"a ready folder", 3, [&](const ScratchFolder& f, uid_t u) { data(f, u); }, 0, 0},
      {"users.dat read-only", 3, [&](const ScratchFolder& f, uid_t u) { data(f, u, 0444); }, 0, EACCES},
      {"users.dat write-only", 3, [&](const ScratchFolder& f, uid_t u) { data(f, u, 0200); }, 0, EACCES},
      {"users.dat another account's", 3, [&](const ScratchFolder& f, uid_t) { data(f, kOtherAccount); }, 0, EACCES,
       kNoDisk, true},
      {"a rerun over the start of the conversion", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         earlier(f, start_of_conversion, u, 0644);
       },
       0, 0},
      {"a read-only users091.dat of other data", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         earlier(f, other_data, u, 0444);
       },
       39, 39},
      {"a write-only users091.dat", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         earlier(f, start_of_conversion, u, 0200);
       },
       0, EACCES},
      {"users091.dat another account's, private", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         earlier(f, start_of_conversion, kOtherAccount, 0600);
       },
       0, EACCES, kNoDisk, true},
      {"two problems: users.dat read-only and users091.dat of other data", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u, 0444);
         earlier(f, other_data, u, 0644);
       },
       39, EACCES},
      {"a folder the user may not write", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         ASSERT_EQ(::chmod(f.path().c_str(), 0555), 0);
       },
       0, EACCES},
      {"users091.dat a folder", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         ASSERT_EQ(::mkdir(f.file("users091.dat").c_str(), 0777), 0);
       },
       21, 21},
      {"users.dat a named pipe", 0,
       [&](const ScratchFolder& f, uid_t u) {
         ASSERT_EQ(::mkfifo(f.file("users.dat").c_str(), 0666), 0);
         give(f, "users.dat", u);
       },
       0, 0},
      {"users.dat a symbolic link", 3,
       [&](const ScratchFolder& f, uid_t u) {
         f.write("real.dat", legacy);
         give(f, "real.dat", u);
         ASSERT_EQ(::symlink("real.dat", f.file("users.dat").c_str()), 0);
       },
       40, 40},
      {"converted already", 0, [&](const ScratchFolder& f, uid_t u) { earlier(f, conversion, u, 0644); }, 0, 0},
      {"no data", 0, [](const ScratchFolder&, uid_t) {}, 0, 0},
      {"a small disk", 200,
       [&](const ScratchFolder& f, uid_t u) {
         f.write("users.dat", legacy_records(200));
         give(f, "users.dat", u);
       },
       ENOSPC, ENOSPC, kSmallDisk},
      {"a disk whose free room is reserved for root", 6000,
       [&](const ScratchFolder& f, uid_t u) {
         f.write("users.dat", legacy_records(6000));
         give(f, "users.dat", u);
       },
       0, ENOSPC, kReservedDisk},
  };
  for (const State& state : states) {
    for (const Who who : {Who::kRoot, Who::kOrdinary}) {
      SCOPED_TRACE(std::string(state.what) + (who == Who::kRoot ? ", as root" : ", as an ordinary user"));
      if (who == Who::kRoot && ::geteuid() != 0) continue;  // said once, below
      if ((state.disk.script[0] != '\0' || state.other_account) && ::geteuid() != 0) continue;
      ScratchFolder folder;
      state.prepare(folder, uid_of(who));
      const Outcome o = check_then_run(state, who, folder);
      ::chmod(folder.path().c_str(), 0777);
      if (o.skipped) {
        std::printf("skipped: %s: no private mount or loop device here\n", state.what);
        continue;
      }
      const int expected = who == Who::kRoot ? state.root_status : state.ordinary_status;
      EXPECT_EQ(o.check_status, expected) << o.check_said;
      EXPECT_EQ(o.run_status, o.check_status) << "--check said:\n"
                                              << o.check_said << "the run:\n"
                                              << o.screen << o.report;
      const std::string code = promised_code(o.check_said);
      if (!code.empty()) {
        EXPECT_TRUE(reports(o.report, code)) << o.check_said << o.report;
      } else if (o.check_said.find("a run would convert") != std::string::npos) {
        EXPECT_NE(o.screen.find("Done"), std::string::npos) << o.check_said << o.screen;
      } else {
        const std::size_t at = o.check_said.find("outcome: ");
        ASSERT_NE(at, std::string::npos) << o.check_said;
        const std::string promised = o.check_said.substr(at + 9, o.check_said.find('\n', at) - at - 9);
        EXPECT_NE(o.screen.find(promised), std::string::npos) << o.check_said << o.screen;
      }
    }
  }
  if (::geteuid() != 0) {
    std::printf(
        "skipped: the states as root, on disks of their own and with another account's files: they need root\n");
  }
}

// The product still running: users.dat open for writing by another process
// (here the test itself). Both refuse with 016 and change nothing.
TEST(CheckAndRun, AgreeWhileTheProductHoldsUsersDatOpenForWriting) {
  for (const Who who : {Who::kRoot, Who::kOrdinary}) {
    SCOPED_TRACE(who == Who::kRoot ? "as root" : "as an ordinary user");
    if (who == Who::kRoot && ::geteuid() != 0) continue;
    ScratchFolder folder;
    const Bytes legacy = legacy_records(3);
    folder.write("users.dat", legacy);
    give(folder, "users.dat", uid_of(who));
    const int writer = ::open(folder.file("users.dat").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const State state{"the product running", 3, nullptr, 0, 0};
    const Outcome o = check_then_run(state, who, folder);
    ::close(writer);
    EXPECT_EQ(o.check_status, 16) << o.check_said;
    EXPECT_EQ(o.run_status, 16) << o.screen << o.report;
    EXPECT_TRUE(reports(o.report, "016")) << o.report;
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  }
}
