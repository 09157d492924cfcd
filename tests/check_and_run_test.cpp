// --check and the run agree: in each folder state, as root and as an
// ordinary user, --check and then the run on the very same state end with
// the same outcome (the status, and which of a conversion, "already
// converted", "no user data" or the refusal's code), and what --check says
// a run would do is what it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "records/user_records.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

using namespace std::chrono_literals;

namespace {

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
  const char* script;  // makes ./disk, with the state's files in it
};
constexpr Disk kNoDisk{"", ""};
// ext4 of 4 MiB: room for a users.dat of 4000 records and nothing like the
// room its conversion needs. A file system that keeps what a failed
// reservation took (tmpfs gives it back by itself).
constexpr Disk kSmallDisk{"a small disk",
                          "truncate -s 4M image && mkfs.ext4 -q image && mkdir disk && "
                          "mount -o loop image disk"};
// 5 MiB: room for the conversion only once an earlier start is removed.
constexpr Disk kTightDisk{"a disk with room once the earlier start is removed",
                          "truncate -s 5M image && mkfs.ext4 -q image && mkdir disk && mount -o loop image disk"};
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
  // Undoes what the folder's removal cannot (an append-only file).
  std::function<void(const ScratchFolder&)> cleanup = nullptr;
  bool needs_root = false;  // a state only root can make (an attribute only root may set)
  const char* limits = "";  // the shell's limits for both, before them
};

struct Outcome {
  int check_status = -1;
  std::string check_said;
  int run_status = -1;
  std::string report;  // the run's standard output
  std::string screen;
  bool skipped = false;
  std::string free_before;  // the disk's free blocks before the run and after it, on a disk of its own
  std::string free_after;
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
  std::string script = "set -u; " + std::string(state.limits);
  if (state.disk.script[0] != '\0') {
    script += "{ " + std::string(state.disk.script) + "; } >/dev/null 2>&1 || exit 99; cp -a users*.dat disk/ && ";
    script += "chown " + std::to_string(runner) + " disk && cd disk && ";
  }
  script += run_as +
            " \"$1\" --check >\"$0/check\" 2>&1; echo $? >\"$0/check-status\"; stat -f -c %f . >\"$0/free-before\"; " +
            run_as + " \"$1\"; status=$?; stat -f -c %f . >\"$0/free-after\"; exit $status";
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
  o.free_before = file_text(logs.file("free-before"));
  o.free_after = file_text(logs.file("free-after"));
  return o;
}

// What --check promises: "convert", "already", "none", or the three digits
// of the code a run would end with.
std::string promised(const std::string& said) {
  const std::size_t at = said.find("outcome: ");
  if (at == std::string::npos) return "no outcome said";
  const std::string line = said.substr(at + 9, said.find('\n', at) - at - 9);
  const std::string refusal = "a run would end with Runtime error ";
  if (line.rfind(refusal, 0) == 0) return line.substr(refusal.size(), 3);
  if (line.rfind("a run would convert ", 0) == 0) return "convert";
  if (line == "User data has already been converted") return "already";
  if (line == "No user data exists to be converted") return "none";
  return "not an outcome: " + line;
}

// What the run did, by the same names.
std::string done(const Outcome& o) {
  const std::size_t at = o.report.find("Runtime error ");
  if (at != std::string::npos) return o.report.substr(at + 14, 3);
  if (o.screen.find("Done") != std::string::npos) return "convert";
  if (o.screen.find("User data has already been converted") != std::string::npos) return "already";
  if (o.screen.find("No user data exists to be converted") != std::string::npos) return "none";
  return "nothing known:\n" + o.screen;
}

// A state's preparation leaves this file where the state cannot be made here.
constexpr const char* kCannotBeMade = "cannot-be-made-here";

// --check and then the run on `state` as `who`, and what each says.
void expect_agreement(const State& state, Who who) {
  ScratchFolder folder;
  state.prepare(folder, uid_of(who));
  if (folder.exists(kCannotBeMade)) {
    std::printf("skipped: %s: the file system here cannot make it\n", state.what);
    return;
  }
  const Outcome o = check_then_run(state, who, folder);
  ::chmod(folder.path().c_str(), 0777);
  if (state.cleanup) state.cleanup(folder);
  if (o.skipped) {
    std::printf("skipped: %s: no private mount or loop device here\n", state.what);
    return;
  }
  const int expected = who == Who::kRoot ? state.root_status : state.ordinary_status;
  EXPECT_EQ(o.check_status, expected) << o.check_said;
  EXPECT_EQ(o.run_status, o.check_status) << "--check said:\n" << o.check_said << "the run:\n" << o.screen << o.report;
  EXPECT_EQ(done(o), promised(o.check_said)) << "--check said:\n"
                                             << o.check_said << "the run:\n"
                                             << o.screen << o.report;
  // A run that found no room gives back what it set aside.
  if (state.disk.script == kSmallDisk.script) {
    EXPECT_EQ(o.free_after, o.free_before) << "free blocks before and after the run";
  }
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
      {"users091.dat a named pipe", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         ASSERT_EQ(::mkfifo(f.file("users091.dat").c_str(), 0666), 0);
       },
       EINVAL, EINVAL},
      {"users.dat a socket", 0,
       [&](const ScratchFolder& f, uid_t) {
         const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(sock, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = f.file("users.dat");
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(sock);
         ::chmod(path.c_str(), 0666);
       },
       ENXIO, ENXIO},
      {"users.dat with a second name", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         ASSERT_EQ(::link(f.file("users.dat").c_str(), f.file("users.bak").c_str()), 0);
       },
       EMLINK, EMLINK},
      // The run's open for writing refuses it; a run that asked less would
      // convert it and then fail to delete it.
      {"users.dat append-only", 3,
       [&](const ScratchFolder& f, uid_t u) {
         data(f, u);
         // Not every file system has the attribute (tmpfs has none).
         if (std::system(("chattr +a '" + f.file("users.dat") + "' 2>/dev/null").c_str()) != 0) {
           f.write(kCannotBeMade, {});
         }
       },
       EPERM, EPERM, kNoDisk, false,
       [](const ScratchFolder& f) {
         if (std::system(("chattr -a '" + f.file("users.dat") + "'").c_str()) != 0) ADD_FAILURE() << "chattr -a";
       },
       true},
      // Another account's data in a sticky folder this user may write: it may
      // open it, but never remove it.
      {"another account's users.dat in a sticky folder", 3,
       [&](const ScratchFolder& f, uid_t) {
         data(f, kOtherAccount, 0666);
         ASSERT_EQ(::chmod(f.path().c_str(), 01777), 0);
       },
       0, EPERM, kNoDisk, true},
      {"converted already", 0, [&](const ScratchFolder& f, uid_t u) { earlier(f, conversion, u, 0644); }, 0, 0},
      {"no data", 0, [](const ScratchFolder&, uid_t) {}, 0, 0},
      // 4 blocks of 512 bytes (dash's unit) or of 1024 (bash's): either is
      // less than the 8420 bytes of the conversion.
      {"a file-size limit smaller than the conversion", 10,
       [&](const ScratchFolder& f, uid_t u) {
         f.write("users.dat", legacy_records(10));
         give(f, "users.dat", u);
       },
       EFBIG, EFBIG, kNoDisk, false, nullptr, false, "ulimit -f 4; "},
      {"a small disk", 4000,
       [&](const ScratchFolder& f, uid_t u) {
         f.write("users.dat", legacy_records(4000));
         give(f, "users.dat", u);
       },
       ENOSPC, ENOSPC, kSmallDisk},
      {"a small disk with an earlier start whose removal makes the room", 2000,
       [&](const ScratchFolder& f, uid_t u) {
         const Bytes many = legacy_records(2000);
         const Bytes start =
             converted(Bytes(many.begin(), many.begin() + std::ptrdiff_t{1500} * kLegacyUserRecordSize));
         f.write("users.dat", many);
         give(f, "users.dat", u);
         earlier(f, start, u, 0644);
       },
       0, 0, kTightDisk},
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
      if ((state.disk.script[0] != '\0' || state.other_account || state.needs_root) && ::geteuid() != 0) continue;
      expect_agreement(state, who);
    }
  }
  if (::geteuid() != 0) {
    std::printf(
        "skipped: the states as root, on disks of their own and with another account's files: they need root\n");
  }
}

// Another process holding users.dat: the product still running, with it
// open for writing (016), or a file server or backup holding a read lease on
// it, which an open for writing would have to wait for (026). Both refuse
// alike and change nothing.
TEST(CheckAndRun, AgreeWhileAnotherProcessHoldsUsersDat) {
  ::signal(SIGIO, SIG_IGN);  // the lease's break is told to its holder, here the test
  const struct {
    const char* what;
    int flags;
    bool lease;
    int status;
  } holders[] = {{"open for writing", O_RDWR, false, EBUSY}, {"a read lease", O_RDONLY, true, ETXTBSY}};
  for (const auto& holder : holders) {
    for (const Who who : {Who::kRoot, Who::kOrdinary}) {
      SCOPED_TRACE(std::string(holder.what) + (who == Who::kRoot ? ", as root" : ", as an ordinary user"));
      if (who == Who::kRoot && ::geteuid() != 0) continue;
      ScratchFolder folder;
      const Bytes legacy = legacy_records(3);
      folder.write("users.dat", legacy, 0666);
      give(folder, "users.dat", uid_of(who));
      const int held = ::open(folder.file("users.dat").c_str(), holder.flags);
      ASSERT_GE(held, 0);
      if (holder.lease) {
        ASSERT_EQ(::fcntl(held, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
      }
      const State state{"another process holds users.dat", 3, nullptr, 0, 0};
      const Outcome o = check_then_run(state, who, folder);
      ::close(held);
      EXPECT_EQ(o.check_status, holder.status) << o.check_said;
      EXPECT_EQ(o.run_status, holder.status) << o.screen << o.report;
      EXPECT_EQ(done(o), promised(o.check_said)) << o.check_said << o.screen << o.report;
      EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
      EXPECT_FALSE(folder.exists("users091.dat"));
    }
  }
}
