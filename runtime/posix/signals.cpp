#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "terminal_mode.h"

namespace {

volatile sig_atomic_t g_break_pending = 0;
int g_wake_pipe[2] = {-1, -1};

extern "C" void on_break(int) {
  const int saved_errno = errno;
  g_break_pending = 1;
  if (g_wake_pipe[1] >= 0) {
    const char mark = 'b';
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_pipe[1], &mark, 1);
  }
  errno = saved_errno;
}

// Every signal that ends the process: put the terminal back, then end as the
// signal would have, with its status and its core (the handler is reset and
// not deferred, so raise acts at once; a fault signal raised by the faulting
// instruction ends the process the same way). Async-signal-safe calls only.
extern "C" void on_ending_signal(int sig) {
  restore_terminal_mode();
  ::raise(sig);
}

// Reset to the default at once and not deferred, so that raising the signal
// again in the handler ends the process there.
constexpr int kEndAsTheSignalWould = static_cast<int>(SA_RESETHAND | SA_NODEFER);

void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  // No SA_RESTART: a wait for a key must wake when the break arrives.
  handle(SIGINT, on_break, 0);
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGXCPU,
                        SIGSYS, SIGTRAP, SIGSTKFLT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    handle(sig, on_ending_signal, kEndAsTheSignalWould);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle(sig, on_ending_signal, kEndAsTheSignalWould);
  // A write past a file-size limit or to a closed pipe must fail and be
  // reported, not kill the process with no word.
  handle(SIGXFSZ, SIG_IGN, 0);
  handle(SIGPIPE, SIG_IGN, 0);
}

bool break_pending() { return g_break_pending != 0; }

void clear_pending_break() {
  g_break_pending = 0;
  if (g_wake_pipe[0] < 0) return;
  char drain[16];
  while (::read(g_wake_pipe[0], drain, sizeof drain) > 0) {
  }
}

int break_wake_fd() { return g_wake_pipe[0]; }
