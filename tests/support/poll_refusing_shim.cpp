// Answers poll() for a terminal as macOS does: POLLNVAL at once, without
// waiting. Preloaded into the tool, it shows that the waits for a key still
// wait (the tool then waits with select()), so that a key after a lone
// Escape answers instead of being taken for the rest of a sequence.
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  int refused = 0;
  for (nfds_t k = 0; k < count; ++k) {
    fds[k].revents = 0;
    if (::isatty(fds[k].fd) != 0) {
      fds[k].revents = POLLNVAL;
      ++refused;
    }
  }
  if (refused > 0) return refused;
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  return real(fds, count, timeout);
}
