// The whole run, as an operator starts it, against the physical floor of the
// job: the same bytes read, converted and written with large buffers, the
// marks in one terminal write per buffer, one fsync of the file and one of
// the folder, one delete. For reference also the old per-mark floor, the same
// with one terminal write per mark. Prints wall time, peak memory and the
// ratios (medians over alternating rounds, with the disk synced before each).
//
//   whole_run_bench [rounds]
//   whole_run_bench --floor | --per-mark-floor   (internal: run in the current folder)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

int run_floor(bool mark_by_mark) {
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
  while (left > 0) {
    const std::size_t batch = std::min(left, kBufferRecords);
    const std::size_t bytes = batch * kLegacyUserRecordSize;
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(in, reinterpret_cast<char*>(legacy.data()) + got, bytes - got);
      if (n <= 0) return 2;
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t k = 0; k < batch; ++k) {
      if (mark_by_mark) write_all(tty, ".", 1);
      convert_record(legacy[k], converted[k]);
    }
    write_all(out, converted.data(), batch * kUserRecord091Size);
    if (!mark_by_mark) write_all(tty, std::string(batch, '.').data(), batch);
    left -= batch;
  }
  const int folder = ::open(".", O_RDONLY | O_DIRECTORY);
  if (::fsync(out) != 0 || folder < 0 || ::fsync(folder) != 0 || ::close(out) != 0 || ::unlink("users.dat") != 0) {
    return 2;
  }
  write_all(tty, "Done\r\n", 6);
  return 0;
}

double run_once(const std::vector<std::string>& command, const Bytes& legacy, const char* typed) {
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead = typed;
  if (!command.empty()) options.command = command;
  ::sync();  // so that no run pays for the last one's writeback
  const auto start = std::chrono::steady_clock::now();
  TerminalSession session(options);
  // Reads the terminal in batches, as a terminal emulator does, rather than
  // waking for every mark.
  while (session.running()) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    session.wait_until([] { return true; }, std::chrono::milliseconds(0));
  }
  const int status = session.wait_exit(std::chrono::minutes(10));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t expected = legacy.size() / kLegacyUserRecordSize * kUserRecord091Size;
  if (status != 0 || folder.exists("users.dat") || folder.read("users091.dat").size() != expected) {
    std::fprintf(stderr, "run failed (status %d)\n%s", status, session.screen().c_str());
    std::exit(1);
  }
  return seconds;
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
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return run_floor(false);
  if (argc > 1 && std::strcmp(argv[1], "--per-mark-floor") == 0) return run_floor(true);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = std::string(::realpath("/proc/self/exe", nullptr));

  std::printf("%-9s %10s %11s %8s %16s %15s %15s\n", "records", "tool (ms)", "floor (ms)", "ratio", "per-mark (ms)",
              "tool/per-mark", "tool RSS (KiB)");
  for (const std::size_t records : {std::size_t{1000}, std::size_t{32768}, std::size_t{200000}}) {
    const Bytes legacy = legacy_records(records);
    std::vector<double> tool_times;
    std::vector<double> floor_times;
    std::vector<double> per_mark_times;
    for (int round = 0; round < rounds; ++round) {
      tool_times.push_back(run_once({}, legacy, "1"));
      floor_times.push_back(run_once({self, "--floor"}, legacy, ""));
      per_mark_times.push_back(run_once({self, "--per-mark-floor"}, legacy, ""));
    }
    // The peak varies by some tens of KiB from run to run with the layout of
    // the process's memory: a median, like the times.
    std::vector<double> peaks(static_cast<std::size_t>(rounds));
    for (double& peak : peaks) peak = static_cast<double>(tool_peak_rss_kib(legacy, PEAK_RSS_PATH));
    const auto tool_rss = static_cast<long>(median(peaks));
    const double tool_ms = median(tool_times) * 1000;
    const double floor_ms = median(floor_times) * 1000;
    const double per_mark_ms = median(per_mark_times) * 1000;
    std::printf("%-9zu %10.1f %11.1f %8.2f %16.1f %15.2f %15ld\n", records, tool_ms, floor_ms, tool_ms / floor_ms,
                per_mark_ms, tool_ms / per_mark_ms, tool_rss);
    std::fflush(stdout);
  }
  return 0;
}
