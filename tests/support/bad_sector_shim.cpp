// A bad sector in "users.dat", for a tool run with LD_PRELOAD: every read of
// that file whose range covers the byte at MALDREK_BAD_OFFSET fails with EIO,
// as a disk fails a read that meets an unreadable sector. Each such read adds
// a line to the file MALDREK_BAD_READS, if set: on a real disk every one of
// them can take seconds.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool names_users_dat(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  const char* slash = std::strrchr(link, '/');
  return slash != nullptr && std::strcmp(slash + 1, "users.dat") == 0;
}

bool covers_the_bad_byte(int fd, std::size_t count, off_t offset) {
  const char* bad = std::getenv("MALDREK_BAD_OFFSET");
  if (bad == nullptr || count == 0) return false;
  const long long at = std::atoll(bad);
  if (offset > at || at >= offset + static_cast<long long>(count) || !names_users_dat(fd)) return false;
  if (const char* log = std::getenv("MALDREK_BAD_READS")) {
    if (std::FILE* out = std::fopen(log, "a")) {
      std::fputs("read\n", out);
      std::fclose(out);
    }
  }
  return true;
}

template <typename Real>
Real next_definition(const char* name) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The C library declares these with reserved parameter names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
  static const auto real = next_definition<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
  if (covers_the_bad_byte(fd, count, offset)) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off64_t offset) {
  static const auto real = next_definition<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
  if (covers_the_bad_byte(fd, count, static_cast<off_t>(offset))) {
    errno = EIO;
    return -1;
  }
  return real(fd, buffer, count, offset);
}
