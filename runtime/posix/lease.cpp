#include "lease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "signals.h"
#include "terminal_mode.h"

namespace {

volatile sig_atomic_t g_lease_fd = -1;
volatile sig_atomic_t g_lease_broken = 0;

// Another process opened users.dat for writing (or truncated it): the lease
// is released at once, and the run ends with users.dat kept. A SIGIO while
// no lease is held ends the process as any other ending signal would.
extern "C" void on_lease_break(int sig) {
  const int saved_errno = errno;
  const int fd = g_lease_fd;
  if (fd < 0) {
    restore_terminal_mode();
    end_as_signal(sig);
  }
  g_lease_broken = 1;
#if defined(F_SETLEASE)
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
#endif
  errno = saved_errno;
}

}  // namespace

void watch_lease(int fd) {
  // Installed here, for a process whose other handlers were never installed
  // too (--check, a test of the record files): a lease break must never end
  // it.
  if (fd >= 0) {
    struct sigaction action {};
    action.sa_handler = on_lease_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGIO, &action, nullptr);
  }
  g_lease_fd = fd;
}

void forget_lease(int fd) {
  if (fd >= 0 && g_lease_fd == fd) g_lease_fd = -1;
}

bool lease_broken() { return g_lease_broken != 0; }
