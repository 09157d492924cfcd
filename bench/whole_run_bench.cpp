// The whole run, as an operator starts it, against two floors of the job:
// the naive floor (the same bytes read, converted and written with buffers
// of 1024 records, the marks in one terminal write per buffer, one fsync of
// the file and one of the folder, one delete) and the practical floor (the
// same with write-behind: after each buffer, the disk asked to start writing
// every full 4 MiB since the last ask, and the pages asked for before that
// and those of users.dat already read dropped from the page cache; and the
// folder synced again after the delete, as the tool does). Prints wall
// times, their ratios, the tool's peak memory, its longest pause between
// marks and its wait from the last mark to "Done": medians over rounds whose
// order of commands rotates, with the disk synced before each run. A size
// the disk has no room for is said and skipped.
//
//   whole_run_bench [rounds [earlier-tool]]
//   whole_run_bench --naive-floor | --practical-floor   (internal: run in the current folder)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "records/user_records.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

namespace {

constexpr std::size_t kBufferRecords = 1024;  // about 1.3 MB of buffers

void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) std::exit(2);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

int run_floor(bool practical) {
  const int tty = ::open("/dev/tty", O_RDWR);
  const int in = ::open("users.dat", O_RDONLY);
  const int out = ::open("users091.dat", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (tty < 0 || in < 0 || out < 0) return 2;
  struct stat st {};
  ::fstat(in, &st);
  std::size_t left = static_cast<std::size_t>(st.st_size) / kLegacyUserRecordSize;
  std::vector<LegacyUserRecord> legacy(kBufferRecords);
  std::vector<UserRecord091> converted(kBufferRecords);
  write_all(tty, "\r\nConverting users", 18);
  constexpr off_t kStep = off_t{4} << 20;
  off_t written = 0;
  off_t asked = 0;
  off_t read_so_far = 0;
  off_t read_dropped = 0;
  while (left > 0) {
    const std::size_t batch = std::min(left, kBufferRecords);
    const std::size_t bytes = batch * kLegacyUserRecordSize;
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(in, reinterpret_cast<char*>(legacy.data()) + got, bytes - got);
      if (n <= 0) return 2;
      got += static_cast<std::size_t>(n);
    }
    read_so_far += static_cast<off_t>(bytes);
    for (std::size_t k = 0; k < batch; ++k) convert_record(legacy[k], converted[k]);
    write_all(out, converted.data(), batch * kUserRecord091Size);
    written += static_cast<off_t>(batch * kUserRecord091Size);
    if (practical && written - asked >= kStep) {
      const off_t length = (written - asked) / kStep * kStep;
      ::sync_file_range(out, asked, length, SYNC_FILE_RANGE_WRITE);
      ::posix_fadvise(out, 0, asked, POSIX_FADV_DONTNEED);  // what was asked for before this ask
      asked += length;
    }
    if (practical && read_so_far - read_dropped >= kStep) {
      read_dropped = read_so_far / kStep * kStep;
      ::posix_fadvise(in, 0, read_dropped, POSIX_FADV_DONTNEED);
    }
    write_all(tty, std::string(batch, '.').data(), batch);
    left -= batch;
  }
  const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
  if (::fsync(out) != 0 || folder < 0 || ::fsync(folder) != 0 || ::close(out) != 0 || ::unlink("users.dat") != 0) {
    return 2;
  }
  if (practical && ::fsync(folder) != 0) return 2;
  write_all(tty, "Done\r\n", 6);
  return 0;
}

struct Timing {
  double seconds = 0;
  double longest_pause = 0;  // between two reads of the terminal that brought marks
  double done_wait = 0;      // from the read that brought the last marks to the one that brought "Done"
};

Timing run_once(const std::vector<std::string>& command, const Bytes& legacy, const char* typed) {
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead = typed;
  options.command = command;
  ::sync();  // so that no run pays for the last one's writeback
  // COLD=1: users.dat read from the disk, not from the page cache (root).
  if (const char* cold = std::getenv("COLD"); cold != nullptr && *cold == '1') {
    const int drop = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (drop < 0 || ::write(drop, "1", 1) != 1) {
      std::fprintf(stderr, "COLD=1 needs root, to drop the page cache\n");
      std::exit(2);
    }
    ::close(drop);
  }
  const auto start = std::chrono::steady_clock::now();
  TerminalSession session(options);
  // Wakes as soon as the terminal has output, as a terminal emulator does,
  // and notes when marks arrive: a pause is the time between two arrivals.
  Timing timing;
  auto last_marks = start;
  std::size_t seen = 0;  // bytes of output looked at
  // The marks are the dots after "Converting users": the warning screen has
  // dots of its own, and the time from them to the first mark is no pause
  // between marks.
  constexpr std::string_view kRunStart = "Converting users";
  std::size_t marks_from = std::string::npos;
  bool marked = false;
  while (session.running()) {
    session.read_output(std::chrono::milliseconds(1));
    const std::string& output = session.output();
    if (marks_from == std::string::npos) {
      const std::size_t at = output.find(kRunStart);
      if (at != std::string::npos) marks_from = at + kRunStart.size();
    }
    // The output not looked at yet, from the first mark on (none before
    // "Converting users": a search from npos finds nothing).
    const std::size_t unseen = std::max(seen, marks_from);
    const bool new_marks = output.find('.', unseen) != std::string::npos;
    if (marked && timing.done_wait == 0 && output.find("Done", unseen) != std::string::npos)
      timing.done_wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_marks).count();
    seen = output.size();
    if (new_marks) {
      const auto now = std::chrono::steady_clock::now();
      if (marked)
        timing.longest_pause = std::max(timing.longest_pause, std::chrono::duration<double>(now - last_marks).count());
      marked = true;
      last_marks = now;
    }
  }
  const int status = session.wait_exit(std::chrono::minutes(10));
  timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct stat st {};
  const auto expected = static_cast<off_t>(legacy.size() / kLegacyUserRecordSize * kUserRecord091Size);
  if (status != 0 || folder.exists("users.dat") || ::stat(folder.file("users091.dat").c_str(), &st) != 0 ||
      st.st_size != expected) {
    std::fprintf(stderr, "run failed (status %d)\n%s", status, session.screen().c_str());
    std::exit(1);
  }
  return timing;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The tool's peak resident memory over a whole run, as the kernel counts it
// when the tool ends, through a small wrapper (the benchmark process itself
// is large, and a child forked from it would carry its mark into the tool).
long tool_peak_rss_kib(const Bytes& legacy, const std::string& wrapper) {
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead.push_back('1');  // the answer typed ahead
  options.command = {wrapper, folder.file("peak"), tool_path()};
  TerminalSession session(options);
  if (session.wait_exit(std::chrono::minutes(10)) != 0) return -1;
  return std::atol(file_text(folder.file("peak")).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--naive-floor") == 0) return run_floor(false);
  if (argc > 1 && std::strcmp(argv[1], "--practical-floor") == 0) return run_floor(true);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  // Another build of the tool, run in the same rounds, whose longest pause
  // is shown beside this one's. Runs start in folders of their own, so its
  // path is made absolute.
  char* earlier_path = argc > 2 ? ::realpath(argv[2], nullptr) : nullptr;
  if (argc > 2 && earlier_path == nullptr) {
    std::fprintf(stderr, "no such tool: %s\n", argv[2]);
    return 2;
  }
  const std::string earlier = earlier_path != nullptr ? earlier_path : "";
  std::free(earlier_path);
  const std::string self = std::string(::realpath("/proc/self/exe", nullptr));

  std::printf("%-9s %10s %14s %12s %15s %12s %15s %16s %13s", "records", "tool (ms)", "practical (ms)", "naive (ms)",
              "tool/practical", "tool/naive", "tool RSS (KiB)", "longest pause ms", "to Done ms");
  if (!earlier.empty()) std::printf(" %12s %13s %13s", "earlier (ms)", "its pause ms", "its Done ms");
  std::printf("\n");
  // SIZES="196608 2000000" runs those sizes only.
  std::vector<std::size_t> sizes = {196608, 2000000, 10000000};
  if (const char* only = std::getenv("SIZES"); only != nullptr && *only != '\0') {
    sizes.clear();
    for (std::istringstream words(only); words.good();) {
      std::size_t n = 0;
      if (words >> n) sizes.push_back(n);
    }
  }
  for (const std::size_t records : sizes) {
    // users.dat and users091.dat stand side by side until the end, with a
    // tenth to spare.
    const auto needed = static_cast<double>(records) * (kLegacyUserRecordSize + kUserRecord091Size) * 1.1;
    struct statvfs disk {};
    const char* tmp = std::getenv("TMPDIR");
    if (::statvfs(tmp != nullptr ? tmp : "/tmp", &disk) == 0 &&
        static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) < needed) {
      std::printf("%-9zu skipped: needs %.1f GB on the disk, which has %.1f GB free\n", records, needed / 1e9,
                  static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) / 1e9);
      continue;
    }
    const Bytes legacy = legacy_records(records);
    std::vector<std::vector<std::string>> commands = {{}, {self, "--practical-floor"}, {self, "--naive-floor"}};
    if (!earlier.empty()) commands.push_back({earlier});
    std::vector<std::vector<double>> times(commands.size());
    std::vector<std::vector<double>> pauses(commands.size());
    std::vector<std::vector<double>> done_waits(commands.size());
    for (int round = 0; round < rounds; ++round) {
      // Each round starts with another command, so that none always runs
      // right after the same one.
      for (std::size_t k = 0; k < commands.size(); ++k) {
        const std::size_t which = (k + static_cast<std::size_t>(round)) % commands.size();
        const bool is_floor = commands[which].size() == 2;  // the floors take no answer
        const Timing t = run_once(commands[which], legacy, is_floor ? "" : "1");
        times[which].push_back(t.seconds);
        pauses[which].push_back(t.longest_pause);
        done_waits[which].push_back(t.done_wait);
      }
    }
    // The peak varies by some tens of KiB from run to run with the layout of
    // the process's memory: a median, like the times.
    std::vector<double> peaks(static_cast<std::size_t>(std::min(rounds, 3)));
    for (double& peak : peaks) peak = static_cast<double>(tool_peak_rss_kib(legacy, PEAK_RSS_PATH));
    const double tool_ms = median(times[0]) * 1000;
    const double practical_ms = median(times[1]) * 1000;
    const double naive_ms = median(times[2]) * 1000;
    std::printf("%-9zu %10.1f %14.1f %12.1f %15.2f %12.2f %15ld %16.1f %13.1f", records, tool_ms, practical_ms,
                naive_ms, tool_ms / practical_ms, tool_ms / naive_ms, static_cast<long>(median(peaks)),
                median(pauses[0]) * 1000, median(done_waits[0]) * 1000);
    if (!earlier.empty()) {
      std::printf(" %12.1f %13.1f %13.1f", median(times[3]) * 1000, median(pauses[3]) * 1000,
                  median(done_waits[3]) * 1000);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
