#include "write_behind.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace {

// What the helper is asked to do. Made once and never destroyed: the process
// may end, by any of its ways out, while the helper is in an ask.
struct Asks {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;              // the file written behind; -1 for none
  std::int64_t asked = 0;   // asked up to here
  std::int64_t wanted = 0;  // and to be asked up to here
  bool asking = false;      // an ask in progress, on `fd`
};

Asks& asks() {
  static Asks* const shared = new Asks;
  return *shared;
}

void ask_disk(int fd, std::int64_t from, std::int64_t to) {
#if defined(__linux__)
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

void* helper(void*) {
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  for (;;) {
    a.changed.wait(lock, [&] { return a.fd >= 0 && a.wanted > a.asked; });
    const int fd = a.fd;
    const std::int64_t from = a.asked;
    const std::int64_t to = a.wanted;
    a.asking = true;
    lock.unlock();
    ask_disk(fd, from, to);
    lock.lock();
    a.asking = false;
    a.asked = to;
    a.changed.notify_all();
  }
}

bool start_helper() {
  // Every signal stays with the main thread, whose handlers are written for
  // it: the helper is started with all of them blocked, and keeps them so.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);  // a macro on macOS
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  const bool started = ::pthread_create(&thread, nullptr, helper, nullptr) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started) ::pthread_detach(thread);
  return started;
}

}  // namespace

void start_writing_behind(int fd, std::int64_t from, std::int64_t to) {
  static const bool helper_runs = start_helper();  // tried once, at the first ask
  if (!helper_runs) {
    ask_disk(fd, from, to);
    return;
  }
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  if (a.fd != fd) {
    a.changed.wait(lock, [&] { return !a.asking; });
    a.fd = fd;
    a.asked = from;
  }
  a.wanted = to;
  a.changed.notify_all();
}

void stop_writing_behind(int fd) {
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  if (a.fd != fd) return;
  a.changed.wait(lock, [&] { return !a.asking; });
  a.fd = -1;
}
