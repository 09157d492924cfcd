// The whole run, as an operator starts it, against a floor: the same bytes
// read, converted and written with large buffers, one terminal write per mark,
// one fsync and one delete. Prints wall time, peak memory and the ratio
// tool/floor (medians over alternating rounds).
//
//   whole_run_bench [rounds]
//   whole_run_bench --floor     (internal: the floor, run in the current folder)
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

int run_floor() {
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
      write_all(tty, ".", 1);
      convert_record(legacy[k], converted[k]);
    }
    write_all(out, converted.data(), batch * kUserRecord091Size);
    left -= batch;
  }
  if (::fsync(out) != 0 || ::close(out) != 0 || ::unlink("users.dat") != 0) return 2;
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

long high_water_kib(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// The tool's peak resident memory over a whole run. The kernel's figure at
// the end (ru_maxrss) would include the benchmark process that forked it, so
// the tool's own high-water mark is read while it runs: from the moment it
// waits for the answer until it ends. The mark only grows, and the run's
// memory is flat after its first records, so the last reading is the peak.
long tool_peak_rss_kib(const Bytes& legacy) {
  ScratchFolder folder;
  folder.write("users.dat", legacy);
  TerminalOptions options;
  options.folder = folder.path();
  TerminalSession session(options);
  session.wait_until([&] { return session.row(8) == "1. Yes    2. No"; });
  long peak = high_water_kib(session.pid());
  session.type("1");
  while (session.running()) {
    peak = std::max(peak, high_water_kib(session.pid()));
    session.settle(std::chrono::milliseconds(1));
  }
  return peak;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return run_floor();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string self = std::string(::realpath("/proc/self/exe", nullptr));

  std::printf("%-9s %12s %12s %8s %14s\n", "records", "tool (ms)", "floor (ms)", "ratio", "tool RSS (KiB)");
  for (const std::size_t records : {std::size_t{1000}, std::size_t{32768}, std::size_t{200000}}) {
    const Bytes legacy = legacy_records(records);
    std::vector<double> tool_times;
    std::vector<double> floor_times;
    for (int round = 0; round < rounds; ++round) {
      tool_times.push_back(run_once({}, legacy, "1"));
      floor_times.push_back(run_once({self, "--floor"}, legacy, ""));
    }
    const long tool_rss = tool_peak_rss_kib(legacy);
    const double tool_ms = median(tool_times) * 1000;
    const double floor_ms = median(floor_times) * 1000;
    std::printf("%-9zu %12.1f %12.1f %8.2f %14ld\n", records, tool_ms, floor_ms, tool_ms / floor_ms, tool_rss);
    std::fflush(stdout);
  }
  return 0;
}
