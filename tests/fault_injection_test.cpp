// Every system call that the tool makes on the user files, failed in turn
// (its 1st use, its 2nd, ...) and interrupted by a kill in turn, in the real
// process. Whatever happens, "users.dat" stays as it was until
// "users091.dat" is complete and on disk, a failure ends with the report and
// its code, and a second run finishes the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "records/user_records.h"
#include "runtime/failure_report.h"
#include "tests/support/dialogue.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"
#include "tests/support/traced_run.h"

namespace {

using namespace std::chrono_literals;

// Every call the tool makes on the user files and their folder, by the names
// strace gives them on the architecture the tool is built for (a 32-bit build
// stats with statx and has the 64-bit-offset fcntl), and with the C library
// it is linked with: musl opens with open, looks up with stat and lstat, and
// follows an O_CLOEXEC open with a fcntl of its own.
const std::set<std::string> kCalls = {
#if defined(MALDREK_TOOL_MUSL) && defined(__x86_64__)
    "open",      "fstat", "lstat", "fcntl",     "flock",     "fchmod",       "pread64", "pwrite64",
    "fallocate", "fsync", "close", "renameat2", "fgetxattr", "fremovexattr", "unlink",  "statfs",
#elif defined(MALDREK_TOOL_MUSL)
#elif defined(__x86_64__)
    "openat", "newfstatat", "fcntl",     "flock",     "fchmod",       "pread64", "pwrite64", "fallocate",
    "fsync",  "close",      "renameat2", "fgetxattr", "fremovexattr", "unlink",  "statfs",
#elif defined(__i386__)
    "openat", "statx", "fcntl64",   "flock",     "fchmod",       "pread64", "pwrite64", "fallocate",
    "fsync",  "close", "renameat2", "fgetxattr", "fremovexattr", "unlink",  "statfs64",
#endif
};
// Elsewhere the names have not been checked: the loops have nothing to run.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FailEachUse);
#if defined(MALDREK_TOOL_MUSL)
const std::string kOpen = "open";
const std::string kLookUp = "lstat";
#else
const std::string kOpen = "openat";
const std::string kLookUp = kCalls.count("statx") != 0 ? "statx" : "newfstatat";
#endif

constexpr std::size_t kRecords = 3;

// Three records, and permission bits that the new file has to be given, so
// that the permission change is among the calls.
Bytes prepare(const ScratchFolder& folder) {
  Bytes legacy = legacy_records(kRecords);
  folder.write("users.dat", legacy, 0640);
  return legacy;
}

// The failure code that a fault of `err` in `call` must be reported with.
int expected_code(const std::string& call, int err) {
  const bool writing = call == "pwrite64" || call == "fsync";
  switch (err) {
    case EIO:
      return call == "pread64" ? 161 : writing ? 160 : 162;
    case ENOSPC:
      return writing ? 101 : ENOSPC;
    case EROFS:
      return 150;
    default:
      return err;
  }
}

std::string three_digits(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", code);
  return text;
}

// A fault in a read of a whole read-ahead window, not of one record (a
// record's own read asks for at most a record): the record is then read
// alone, and only its own bytes can fail it.
bool in_a_read_ahead(const TracedRun& run) {
  // pread64(FD<path>, 0xBUFFER, COUNT, OFFSET) = -1 ...
  const std::string line = run.injected_line();
  const auto buffer = line.find(", 0x");
  const auto count = buffer == std::string::npos ? buffer : line.find(", ", buffer + 4);
  return line.rfind("pread64(", 0) == 0 && count != std::string::npos &&
         std::stoul(line.substr(count + 2)) > kUserRecord091Size;
}

// Faults that the run rides out and completes: a read-ahead's, the folder's
// lock on a file system without locks, a folder that may not be read (no
// lock and no folder sync then; the file's own sync carries its name), a
// lease on users.dat that this user has no right to (the comparison of its
// size and times then stays alone).
bool ridden_out(const std::string& call, int err, const TracedRun& run) {
  const std::string line = run.injected_line();
  const bool folder_opened = line.rfind(kOpen + "(", 0) == 0 && line.find("\".\", O_RDONLY") != std::string::npos;
  const bool lease = line.find("F_SETLEASE") != std::string::npos;
  // musl's own close-on-exec after an open that asked for it already.
  const bool libc_own = line.rfind("fcntl(", 0) == 0 && line.find("F_SETFD, FD_CLOEXEC") != std::string::npos;
  // The file system's file-size limit is only asked for: where it cannot
  // be, the run goes on, and the reservation meets a real limit (EFBIG).
  const bool limit_asked = call == "statfs" || call == "statfs64";
  return in_a_read_ahead(run) || call == "flock" || (folder_opened && err == EACCES) || (lease && err == EACCES) ||
         libc_own || limit_asked;
}

TEST(TracedCalls, TheLoopsCoverEveryCallTheToolMakesOnTheUserFiles) {
  if (kCalls.empty()) GTEST_SKIP() << "no table of system call names for this architecture";
  ScratchFolder folder;
  prepare(folder);
  const TracedRun run = run_traced(folder, "");
  ASSERT_EQ(run.status, 0) << run.trace;
  std::istringstream lines(run.trace);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string call = line.substr(0, line.find('('));
    EXPECT_TRUE(kCalls.count(call)) << "a call the fault loops do not try: " << line;
  }
}

// The index of the first line from `from` that starts with `call`, holds
// `part` and ends in success; lines.size() when there is none.
std::size_t find_call(const std::vector<std::string>& lines, std::size_t from, const std::string& call,
                      const std::string& part) {
  for (std::size_t k = from; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (line.rfind(call, 0) == 0 && line.find(part) != std::string::npos && line.size() >= 3 &&
        line.compare(line.size() - 3, 3, "= 0") == 0) {
      return k;
    }
  }
  return lines.size();
}

// Durable before deleting: the new file's last write, then its fsync, then the
// folder's, all before "users.dat" goes.
TEST(TracedCalls, TheNewFileAndItsFolderAreSyncedBeforeTheOldFileIsDeleted) {
  ScratchFolder folder;
  prepare(folder);
  const TracedRun run = run_traced(folder, "");
  ASSERT_EQ(run.status, 0) << run.trace;
  std::vector<std::string> lines;
  std::istringstream trace(run.trace);
  for (std::string line; std::getline(trace, line);) lines.push_back(line);
  const std::string where = folder.real_path();

  std::size_t last_write = lines.size();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].rfind("pwrite64(", 0) == 0 && lines[k].find("users091.dat>") != std::string::npos) last_write = k;
  }
  ASSERT_LT(last_write, lines.size()) << run.trace;
  const std::size_t file_sync = find_call(lines, last_write, "fsync(", "users091.dat>)");
  const std::size_t folder_sync = find_call(lines, file_sync, "fsync(", "<" + where + ">)");
  // The name goes when it is moved aside to be removed.
  const std::size_t name_gone = find_call(lines, 0, "renameat2(", "\"users.dat\",");
  ASSERT_LT(name_gone, lines.size()) << run.trace;
  EXPECT_LT(file_sync, name_gone) << run.trace;
  EXPECT_LT(folder_sync, name_gone) << run.trace;
}

class FailEachUse : public ::testing::TestWithParam<std::string> {};

TEST_P(FailEachUse, EndsWithTheReportAndLosesNothing) {
  const std::string& call = GetParam();
  for (const auto& [err, name] : {std::pair{EIO, "EIO"}, {ENOSPC, "ENOSPC"}, {EROFS, "EROFS"}, {EACCES, "EACCES"}}) {
    for (int use = 1;; ++use) {
      ASSERT_LT(use, 30) << "the loop does not end";
      SCOPED_TRACE(call + " failing with " + std::string(name) + " at its use " + std::to_string(use));
      ScratchFolder folder;
      const Bytes legacy = prepare(folder);
      const TracedRun run = run_traced(folder, call + ":error=" + name + ":when=" + std::to_string(use));
      if (!run.injected()) {
        EXPECT_GT(use, 1) << "the call is never made";
        EXPECT_EQ(run.status, 0) << run.trace;
        EXPECT_FALSE(folder.exists("users.dat"));
        break;
      }
      if (ridden_out(call, err, run)) {
        EXPECT_EQ(run.status, 0) << run.trace;
        EXPECT_FALSE(folder.exists("users.dat"));
      } else {
        const int code = expected_code(call, err);
        EXPECT_EQ(run.status, code) << run.injected_line();
        EXPECT_TRUE(is_failure_report_line(run.report, three_digits(code))) << run.report;
      }
      EXPECT_TRUE(run.restored);
      EXPECT_TRUE(legacy_intact_or_conversion_complete(folder, legacy)) << run.trace;
      if (folder.exists("users.dat")) {
        EXPECT_TRUE(second_run_completes(folder, legacy));
      }
    }
  }
}

// The same loop with the process killed at the call instead.
TEST_P(FailEachUse, AKillAtAnyUseLosesNothing) {
  const std::string& call = GetParam();
  for (int use = 1;; ++use) {
    ASSERT_LT(use, 30) << "the loop does not end";
    SCOPED_TRACE(call + " killed at its use " + std::to_string(use));
    ScratchFolder folder;
    const Bytes legacy = prepare(folder);
    const TracedRun run = run_traced(folder, call + ":signal=SIGKILL:when=" + std::to_string(use));
    if (!run.injected()) {
      EXPECT_GT(use, 1) << "the call is never made";
      EXPECT_EQ(run.status, 0) << run.trace;
      break;
    }
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.trace;
    EXPECT_TRUE(legacy_intact_or_conversion_complete(folder, legacy)) << run.trace;
    if (folder.exists("users.dat")) {
      EXPECT_TRUE(second_run_completes(folder, legacy));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, FailEachUse, ::testing::ValuesIn(kCalls.begin(), kCalls.end()),
                         [](const auto& test) { return test.param; });

// A call interrupted by a signal (the break only marks itself pending, a
// stop is continued) is made again: the run completes as if nothing had
// happened. Not close: Linux frees the descriptor even when close says
// EINTR, while an injected EINTR skips the call, which no kernel does.
TEST(TracedCalls, AnInterruptedCallIsMadeAgain) {
  for (const std::string& call : kCalls) {
    if (call == "close") continue;
    SCOPED_TRACE(call);
    ScratchFolder folder;
    const Bytes legacy = prepare(folder);
    const TracedRun run = run_traced(folder, call + ":error=EINTR:when=1");
    ASSERT_TRUE(run.injected()) << run.trace;
    EXPECT_EQ(run.status, 0) << run.injected_line() << "\n" << run.report;
    EXPECT_FALSE(folder.exists("users.dat"));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  }
}

// The probe is the other unchecked open: a fault there, with a
// "users091.dat" that is there, ends with the report of it; converted data
// is never called missing.
TEST(FailTheProbe, AFaultInTheProbeOfExistingDataIsReported) {
  for (const auto& [name, code] : {std::pair{"EIO", "162"}, {"EACCES", "013"}}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const Bytes existing(kUserRecord091Size, 0x21);
    folder.write("users091.dat", existing);
    const TracedRun run =
        run_traced(folder, kOpen + ":error=" + name + ":when=3");  // after the folder's and users.dat's
    ASSERT_TRUE(run.injected()) << run.trace;
    EXPECT_EQ(run.status, std::stoi(code));
    EXPECT_TRUE(is_failure_report_line(run.report, code)) << run.report;
    EXPECT_EQ(run.row8, "1. Yes    2. No");
    EXPECT_TRUE(same_records(folder.read("users091.dat"), existing, kUserRecord091Size));
  }
}

// A name that cannot be looked up is no absent file: with neither file
// there, a failing disk (every lookup failing with EIO) ends with its report,
// never with "No user data exists to be converted".
TEST(FailTheProbe, ALookupThatFailsIsNoAbsence) {
  if (kCalls.empty()) GTEST_SKIP() << "no table of system call names for this architecture";
  ScratchFolder folder;
  const TracedRun run = run_traced(folder, kLookUp + ":error=EIO:when=1+");
  ASSERT_TRUE(run.injected()) << run.trace;
  EXPECT_EQ(run.status, 162) << run.trace;
  EXPECT_TRUE(is_failure_report_line(run.report, "162")) << run.report;
  EXPECT_EQ(run.row8, "1. Yes    2. No");
}

// The place in a report as the tool's source gives it: the check that
// follows the line holding `call` in `file` (tool/conversion_run.cpp unless
// named).
std::string place_of_check_after(const std::string& call, const std::string& file = "tool/conversion_run.cpp") {
  const std::string path = std::string(MALDREK_SOURCE_DIR) + "/" + file;
  std::ifstream source(path);
  std::string line;
  for (unsigned number = 1; std::getline(source, line); ++number) {
    if (line.find(call) == std::string::npos) continue;
    char place[16];
    std::snprintf(place, sizeof place, "%04X:%04X", static_cast<unsigned>(source_file_number(path.c_str())),
                  number + 1);
    return place;
  }
  return "no line with " + call + " in " + path;
}

// Each failing call is named by its own check, however long the run holds
// the failure back (a fetch or a store in a batch is reported once the
// records before it are written and shown).
TEST(FailureReports, NameTheCheckThatFollowsTheFailingCall) {
  const struct {
    std::string inject;
    const char* call;
    std::string file = "tool/conversion_run.cpp";
  } cases[] = {
      {"flock:error=EAGAIN:when=1", "lock_folder(legacy_file)", "tool/main.cpp"},  // EWOULDBLOCK: held by another run
      // after the folder's and users.dat's for reading and writing
      {kOpen + ":error=EIO:when=3", "watch_for_writers(legacy_file)"},
      {kOpen + ":error=EIO:when=4", "create_file_like(new_file"},
      {"fchmod:error=EIO:when=1", "create_file_like(new_file"},
      {"fallocate:error=ENOSPC:when=1", "reserve_records(new_file"},
      // users.dat's window, then its record alone
      {"pread64:error=EIO:when=1+", "fetch_record(legacy_file"},
      {"pwrite64:error=EIO:when=1", "store_records(new_file"},
      {"fsync:error=EIO:when=1", "sync_file(new_file)"},
      {"fsync:error=EIO:when=2", "sync_folder(new_file)"},
      {"renameat2:error=EIO:when=1", "erase_file(legacy_file"},
      {"unlink:error=EIO:when=1", "erase_file(legacy_file"},
      {"close:error=EIO:when=3", "erase_file(legacy_file"},  // after the writable descriptor's and the folder sync's
      {"fsync:error=EIO:when=3", "sync_folder(legacy_file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inject);
    ScratchFolder folder;
    prepare(folder);
    const TracedRun run = run_traced(folder, c.inject);
    ASSERT_TRUE(run.injected()) << run.trace;
    EXPECT_NE(run.report.find(" at " + place_of_check_after(c.call, c.file) + "."), std::string::npos)
        << run.report << " for " << run.injected_line();
  }
}

// The break arriving while a batch is written: acted on at the mark of the
// next batch's first record, before it is read, or, after the last batch,
// only once "Done" is shown and the conversion is complete.
TEST(BreakInTheRun, IsActedOnBeforeTheNextRecordOrAfterDone) {
  const struct {
    std::size_t records;
    bool done;  // the break comes in the last batch
  } cases[] = {{100, true}, {2500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(c.records);
    folder.write("users.dat", legacy);
    const TracedRun run = run_traced(folder, "pwrite64:signal=SIGINT:when=1");
    ASSERT_NE(run.trace.find("--- SIGINT"), std::string::npos) << run.trace;
    // The first batch, as long as the run's first write of the new file.
    const auto write = run.trace.find("pwrite64(");
    ASSERT_NE(write, std::string::npos);
    const std::string line = run.trace.substr(write, run.trace.find('\n', write) - write);
    const std::size_t batch = std::stoul(line.substr(line.rfind(") = ") + 4)) / kUserRecord091Size;
    const std::size_t converted_records = c.done ? c.records : batch;
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(marks_written(run.output), c.done ? c.records : batch + 1);
    EXPECT_EQ(run.output.find("Done") != std::string::npos, c.done);
    const auto caret = run.output.find("^C");
    ASSERT_NE(caret, std::string::npos);
    EXPECT_EQ(run.output.find_first_of(".D", caret), std::string::npos) << "no mark or Done after the break";
    const Bytes first(legacy.begin(),
                      legacy.begin() + static_cast<std::ptrdiff_t>(converted_records * kLegacyUserRecordSize));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(first), kUserRecord091Size));
    EXPECT_EQ(folder.exists("users.dat"), !c.done);
    if (!c.done) {
      EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    }
  }
}

// A terminal whose writes fail (EIO: a console server gone, a broken line)
// is a failure of the terminal, reported with the system's own number, 005,
// and never as a disk's write fault (160, "check the disk").
TEST(FailureReports, AFailingTerminalIsNoDiskFault) {
  ScratchFolder folder;
  ScratchFolder logs;
  const Bytes legacy = prepare(folder);
  TerminalOptions options = answering_yes(folder, logs.file("stdout"));
  options.command = {"env",      "ASAN_OPTIONS=detect_leaks=0",
                     "strace",   "-qq",
                     "-o",       logs.file("trace"),
                     "-P",       "/dev/tty",
                     "-e",       "trace=write",
                     "-e",       "inject=write:error=EIO:when=4",
                     tool_path()};
  TerminalSession tool(options);
  ASSERT_EQ(tool.wait_exit(20s), 5) << file_text(logs.file("trace"));
  EXPECT_TRUE(is_failure_report_line(file_text(logs.file("stdout")), "005")) << file_text(logs.file("stdout"));
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
}

// A break still pending when a failure's report is due takes its place:
// "^C" and status 255, nothing on standard output, the files as the failure
// left them.
TEST(BreakInTheRun, PendingAtAFailureTakesTheReportsPlace) {
  ScratchFolder folder;
  const Bytes legacy = prepare(folder);
  const TracedRun run = run_traced(folder, "pwrite64:error=EIO:signal=SIGINT:when=1");
  ASSERT_TRUE(run.injected()) << run.trace;
  EXPECT_EQ(run.status, 255) << run.report;
  EXPECT_EQ(run.report, "");
  EXPECT_NE(run.output.find("^C\r\n"), std::string::npos);
  EXPECT_TRUE(run.restored);
  EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
}

// The break arriving while a batch's records are read (here at the second
// read of users.dat, a window of its records): acted on at the mark of the
// next record, before it is read, even in the last or only batch, so that
// "users.dat" stays and "users091.dat" holds exactly the records before that
// mark.
TEST(BreakInTheRun, DuringABatchIsActedOnAtTheNextRecordsMark) {
  for (const std::size_t records : {std::size_t{500}, std::size_t{2500}}) {
    SCOPED_TRACE(std::to_string(records) + " records");
    ScratchFolder folder;
    const Bytes legacy = legacy_records(records);
    folder.write("users.dat", legacy);
    const TracedRun run = run_traced(folder, "pread64:signal=SIGINT:when=2");
    ASSERT_NE(run.trace.find("--- SIGINT"), std::string::npos) << run.trace;
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.output.find("Done"), std::string::npos);
    const std::size_t marks = marks_written(run.output);
    ASSERT_GT(marks, 1u);
    EXPECT_LT(marks, std::min(records, std::size_t{1024})) << "the break waited for the end of the batch";
    const Bytes before_the_mark(legacy.begin(),
                                legacy.begin() + static_cast<std::ptrdiff_t>((marks - 1) * kLegacyUserRecordSize));
    EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(before_the_mark), kUserRecord091Size));
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
  }
}

// The example reports of the README and the manual are ones the tool
// gives, each named by the check after its failing call: a folder in which
// "users091.dat" may not be created (013), "users.dat" written during the run
// (016), a record that did not fit (101).
TEST(FailureReports, TheDocumentsExamplesNameTheChecksAfterTheirCalls) {
  const std::string readme = file_text(std::string(MALDREK_SOURCE_DIR) + "/README.md");
  const std::string manual = file_text(std::string(MALDREK_SOURCE_DIR) + "/man/maldrek-convert.1");
  const struct {
    const std::string& text;
    const char* document;
    const char* code;
    const char* call;
  } examples[] = {{readme, "README.md", "013", "create_file_like(new_file"},
                  {manual, "the manual", "016", "require_unchanged(legacy_file)"},
                  {manual, "the manual", "101", "store_records(new_file"}};
  for (const auto& e : examples) {
    const std::string report = std::string("Runtime error ") + e.code + " at " + place_of_check_after(e.call) + ".";
    EXPECT_NE(e.text.find(report), std::string::npos) << e.document << " does not give " << report;
  }
}

constexpr std::size_t kWriteBehindRecords = 30000;  // some six times 4 MiB of the new file

// Write-behind only asks the disk to start writing what is stored: a failed
// ask, or a file system that has no such call, changes nothing, and a kill
// at an ask loses nothing. (The three-record fixture of the loops above
// stores too little to ask.)
TEST(WriteBehind, AFailedAskChangesNothingAndAKillThereLosesNothing) {
  const Bytes legacy = legacy_records(kWriteBehindRecords);
  for (const char* fault : {"error=EIO:when=1+", "error=ENOSYS:when=1+", "error=EINVAL:when=2", "signal=SIGKILL:when=1",
                            "signal=SIGKILL:when=2"}) {
    SCOPED_TRACE(fault);
    ScratchFolder folder;
    folder.write("users.dat", legacy);
    const TracedRun run = run_traced(folder, std::string("sync_file_range:") + fault, {"-f"});
    // The helper thread makes the asks when it gets to run and merges those
    // that come meanwhile, and none is made once the file is synced: how
    // many there are, the first one too, is the machine's business. Where
    // the fault found no ask, the run must simply have completed.
    if (run.injected() && std::string(fault).rfind("signal", 0) == 0) {
      EXPECT_EQ(run.status, 128 + SIGKILL);
      EXPECT_TRUE(legacy_intact_or_conversion_complete(folder, legacy));
      EXPECT_TRUE(second_run_completes(folder, legacy));
    } else {
      EXPECT_EQ(run.status, 0) << run.report;
      EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
      EXPECT_FALSE(folder.exists("users.dat"));
    }
  }
}

// The pages the run is done with are dropped from the page cache behind it,
// on the helper thread: of "users091.dat" only what was asked to be written
// before (a page not yet on the disk the system never drops), of "users.dat"
// what has been read. Nothing of the conversion is lost by it, and a final
// sync that fails after drops still ends the run with its report.
TEST(DropBehind, OnlyWhatWasAskedOrReadIsDroppedAndNothingIsLost) {
  const Bytes legacy = legacy_records(kWriteBehindRecords);
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  const TracedRun run = run_traced(folder, "", {"-f"});
  ASSERT_EQ(run.status, 0) << run.report;
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  // "PID fadvise64(FD<path>, OFFSET, LENGTH, POSIX_FADV_DONTNEED) = 0"
  // (fadvise64_64 on i686), and the same shape for sync_file_range.
  const auto numbers = [](const std::string& line) {
    const std::size_t at = line.find(">, ");
    const std::size_t comma = line.find(", ", at + 3);
    return std::pair{std::stoll(line.substr(at + 3)), std::stoll(line.substr(comma + 2))};
  };
  long long asked_from = 0;  // the start of the latest ask of the new file
  std::size_t new_file_drops = 0;
  std::size_t old_file_drops = 0;
  std::istringstream lines(run.trace);
  for (std::string line; std::getline(lines, line);) {
    const bool new_file = line.find("users091.dat>") != std::string::npos;
    if (line.find("sync_file_range(") != std::string::npos && new_file) {
      asked_from = std::max(asked_from, numbers(line).first);
    } else if (line.find("fadvise64") != std::string::npos && line.find("POSIX_FADV_DONTNEED") != std::string::npos) {
      const auto [offset, length] = numbers(line);
      if (new_file) {
        ++new_file_drops;
        EXPECT_LE(offset + length, asked_from) << "dropped before it was asked to be written: " << line;
      } else if (line.find("/users.dat>") != std::string::npos) {
        ++old_file_drops;
      }
    }
  }
  EXPECT_GT(new_file_drops, 0u) << run.trace;
  EXPECT_GT(old_file_drops, 0u) << run.trace;

  ScratchFolder failing;
  failing.write("users.dat", legacy);
  const TracedRun failed = run_traced(failing, "fsync:error=EIO:when=1", {"-f"});
  ASSERT_NE(failed.trace.find("fadvise64"), std::string::npos) << failed.trace;  // fadvise64_64 on i686
  EXPECT_EQ(failed.status, 160);
  EXPECT_TRUE(is_failure_report_line(failed.report, "160")) << failed.report;
  EXPECT_TRUE(same_records(failing.read("users.dat"), legacy, kLegacyUserRecordSize));
}

// One line of a trace of every thread with times: "ID SECONDS CALL...".
struct TimedCall {
  double at = 0;
  std::string call;  // from the call's name on
};

std::vector<TimedCall> timed_calls(const std::string& trace) {
  std::vector<TimedCall> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id;
    TimedCall c;
    fields >> id >> c.at;
    std::getline(fields >> std::ws, c.call);
    calls.push_back(c);
  }
  return calls;
}

// An ask can sleep until the disk takes the data (held up here for two
// seconds): the run stores on meanwhile, so that its marks never wait for
// the disk, and syncs the file only once no ask on it is left in progress.
TEST(WriteBehind, TheRunStoresOnWhileAnAskSleepsAndSyncsOnlyAfterIt) {
  constexpr double kHeldUp = 2.0;
  const Bytes legacy = legacy_records(kWriteBehindRecords);
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  const TracedRun run = run_traced(folder, "sync_file_range:delay_exit=2000000:when=1", {"-f", "-ttt"});
  ASSERT_EQ(run.status, 0) << run.report;
  EXPECT_TRUE(same_records(folder.read("users091.dat"), converted(legacy), kUserRecord091Size));
  const std::vector<TimedCall> calls = timed_calls(run.trace);
  const auto is = [](const TimedCall& c, const char* name) { return c.call.rfind(name, 0) == 0; };
  const auto asked =
      std::find_if(calls.begin(), calls.end(), [&](const TimedCall& c) { return is(c, "sync_file_range("); });
  ASSERT_NE(asked, calls.end()) << "the run never asked\n" << run.trace;
  EXPECT_TRUE(std::any_of(asked, calls.end(),
                          [&](const TimedCall& c) { return is(c, "pwrite64(") && c.at < asked->at + kHeldUp; }))
      << "no store while the ask slept\n"
      << run.trace;
  const auto synced = std::find_if(calls.begin(), calls.end(), [&](const TimedCall& c) {
    return is(c, "fsync(") && c.call.find("users091.dat>") != std::string::npos;
  });
  ASSERT_NE(synced, calls.end()) << run.trace;
  EXPECT_GE(synced->at, asked->at + kHeldUp) << "synced while an ask slept\n" << run.trace;
  EXPECT_TRUE(std::none_of(synced, calls.end(),
                           [&](const TimedCall& c) { return c.call.find("sync_file_range") != std::string::npos; }))
      << "an ask after the sync began\n"
      << run.trace;
}

// SIGTERM and SIGHUP in the record loop: the terminal is put back, the
// process ends as the signal would, and nothing is lost.
TEST(EndingSignals, InTheRecordLoopRestoreTheTerminalAndLoseNothing) {
  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    ScratchFolder folder;
    const Bytes legacy = prepare(folder);
    const TracedRun run = run_traced(folder, std::string("pwrite64:signal=") + name + ":when=1");
    EXPECT_EQ(run.status, 128 + sig) << run.trace;
    EXPECT_TRUE(run.restored);
    EXPECT_TRUE(same_records(folder.read("users.dat"), legacy, kLegacyUserRecordSize));
    EXPECT_TRUE(second_run_completes(folder, legacy));
  }
}

}  // namespace
