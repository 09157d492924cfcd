#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "terminal_mode.h"

namespace {

volatile sig_atomic_t g_break_pending = 0;
volatile sig_atomic_t g_continued = 0;
int g_wake_pipe[2] = {-1, -1};

// Async-signal-safe: a write to a pipe that never blocks.
void wake() {
  if (g_wake_pipe[1] >= 0) {
    const char mark = 'w';
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake_pipe[1], &mark, 1);
  }
}

// Both ends close on exec and never block.
bool open_wake_pipe() {
#if defined(__linux__)
  return ::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  if (::pipe(g_wake_pipe) != 0) return false;
  for (const int fd : g_wake_pipe) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return false;
  }
  return true;
#endif
}

void drain_wake_pipe() {
  if (g_wake_pipe[0] < 0) return;
  char drain[16];
  while (::read(g_wake_pipe[0], drain, sizeof drain) > 0) {
  }
}

// The console takes the terminal again at its next step, outside the handler.
void mark_continued() {
  g_continued = 1;
  wake();
}

void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(sig, &action, nullptr);
}

extern "C" void on_break(int) {
  const int saved_errno = errno;
  g_break_pending = 1;
  wake();
  errno = saved_errno;
}

// Ctrl-Z or kill -TSTP: the operator's terminal back, then stopped as the
// signal would stop the process (the default action, unblocked, raised);
// execution goes on here once continued.
extern "C" void on_stop(int sig) {
  const int saved_errno = errno;
  restore_terminal_mode();
  handle(sig, SIG_DFL, 0);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(sig);
  handle(sig, on_stop, 0);
  // Taken again whether the process stopped or not (the stop of an orphaned
  // process group is discarded, and no SIGCONT follows).
  mark_continued();
  errno = saved_errno;
}

// After a stop of any kind (SIGSTOP cannot be caught).
extern "C" void on_continue(int) {
  const int saved_errno = errno;
  mark_continued();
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

}  // namespace

void install_signal_handlers() {
  if (!open_wake_pipe()) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  // No SA_RESTART: a wait for a key must wake when the break arrives.
  handle(SIGINT, on_break, 0);
  // A stop of any kind that a handler sees (Ctrl-Z; SIGTTIN and SIGTTOU,
  // sent as a shell or another process may) gives the terminal back first.
  handle(SIGTSTP, on_stop, 0);
  handle(SIGTTIN, on_stop, 0);
  handle(SIGTTOU, on_stop, 0);
  handle(SIGCONT, on_continue, 0);
#if defined(F_SETLEASE)
  // Where there are no leases (macOS, the BSDs) SIGIO keeps its default,
  // which there is to ignore it; here it ends the process like the others
  // until a lease is held (runtime/posix/lease.cpp).
  handle(SIGIO, on_ending_signal, kEndAsTheSignalWould);
#endif
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,
                        SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    handle(sig, on_ending_signal, kEndAsTheSignalWould);
  }
  // The ending signals that only some systems have.
#if defined(SIGPWR)
  handle(SIGPWR, on_ending_signal, kEndAsTheSignalWould);
#endif
#if defined(SIGSTKFLT)
  handle(SIGSTKFLT, on_ending_signal, kEndAsTheSignalWould);
#endif
#if defined(SIGEMT)
  handle(SIGEMT, on_ending_signal, kEndAsTheSignalWould);
#endif
#if defined(SIGRTMIN)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) handle(sig, on_ending_signal, kEndAsTheSignalWould);
#endif
  // A write past a file-size limit or to a closed pipe must fail and be
  // reported, not kill the process with no word.
  handle(SIGXFSZ, SIG_IGN, 0);
  handle(SIGPIPE, SIG_IGN, 0);
}

bool break_pending() { return g_break_pending != 0; }

void set_pending_break() { g_break_pending = 1; }

bool take_continued() {
  if (g_continued == 0) return false;
  g_continued = 0;
  drain_wake_pipe();  // a break's mark stays pending, and is tested first
  return true;
}

bool take_pending_break() {
  if (g_break_pending == 0) return false;
  g_break_pending = 0;
  drain_wake_pipe();
  return true;
}

void end_as_signal(int sig) {
  handle(sig, SIG_DFL, 0);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(kSignalStatusBase + sig);  // a signal that did not end it (ignored by a debugger, say)
}

int break_wake_fd() { return g_wake_pipe[0]; }
