#include "write_behind.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace {

// Pages of a file to be dropped: from `dropped` up to `wanted`.
struct Drop {
  int fd = -1;
  std::int64_t dropped = 0;
  std::int64_t wanted = 0;
};

// What the helper is asked to do. Made once and never destroyed: the process
// may end, by any of its ways out, while the helper is in an ask.
struct Asks {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;              // the file written behind; -1 for none
  std::int64_t asked = 0;   // asked up to here
  std::int64_t wanted = 0;  // and to be asked up to here
  bool asking = false;      // an ask or a drop in progress
  int asking_fd = -1;       // on this file
  // The file written behind, and the one read (users.dat).
  Drop drops[2];

  bool work() const {
    if (fd >= 0 && wanted > asked) return true;
    for (const Drop& d : drops) {
      if (d.fd >= 0 && d.wanted > d.dropped) return true;
    }
    return false;
  }
  Drop& drop_for(int for_fd) {
    for (Drop& d : drops) {
      if (d.fd == for_fd) return d;
    }
    for (Drop& d : drops) {
      if (d.fd < 0) {
        d = Drop{for_fd, 0, 0};
        return d;
      }
    }
    drops[1] = Drop{for_fd, 0, 0};  // more files than expected: the last one's drops give way
    return drops[1];
  }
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

void drop_pages([[maybe_unused]] int fd, [[maybe_unused]] std::int64_t from, [[maybe_unused]] std::int64_t to) {
#if defined(POSIX_FADV_DONTNEED)
  ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
#endif
}

// One piece of work, with the lock held around it but not during it.
template <typename Call>
void outside_lock(std::unique_lock<std::mutex>& lock, Asks& a, int fd, Call call) {
  a.asking = true;
  a.asking_fd = fd;
  lock.unlock();
  call();
  lock.lock();
  a.asking = false;
  a.asking_fd = -1;
  a.changed.notify_all();
}

void* helper(void*) {
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  for (;;) {
    a.changed.wait(lock, [&] { return a.work(); });
    if (a.fd >= 0 && a.wanted > a.asked) {
      const int fd = a.fd;
      const std::int64_t from = a.asked;
      const std::int64_t to = a.wanted;
      outside_lock(lock, a, fd, [&] { ask_disk(fd, from, to); });
      if (a.fd == fd) {
        a.asked = to;
        // What was asked for before this ask has had its time to be written:
        // its pages go, those already on the disk.
        Drop& d = a.drop_for(fd);
        if (from > d.wanted) d.wanted = from;
      }
    }
    for (Drop& d : a.drops) {
      if (d.fd < 0 || d.wanted <= d.dropped) continue;
      const int fd = d.fd;
      const std::int64_t from = d.dropped;
      const std::int64_t to = d.wanted;
      outside_lock(lock, a, fd, [&] { drop_pages(fd, from, to); });
      if (d.fd == fd && d.dropped < to) d.dropped = to;
    }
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

bool helper_runs() {
  static const bool runs = start_helper();  // tried once, at the first ask
  return runs;
}

}  // namespace

void start_writing_behind(int fd, std::int64_t from, std::int64_t to) {
  if (!helper_runs()) {
    ask_disk(fd, from, to);
    return;
  }
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  if (a.fd != fd) {
    a.changed.wait(lock, [&] { return !a.asking || a.asking_fd != a.fd; });
    a.fd = fd;
    a.asked = from;
  }
  a.wanted = to;
  a.changed.notify_all();
}

void drop_behind(int fd, std::int64_t to) {
  if (!helper_runs()) return;
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  Drop& d = a.drop_for(fd);
  if (to > d.wanted) d.wanted = to;
  a.changed.notify_all();
}

void stop_writing_behind(int fd) {
  Asks& a = asks();
  std::unique_lock lock(a.mutex);
  a.changed.wait(lock, [&] { return !(a.asking && a.asking_fd == fd); });
  if (a.fd == fd) a.fd = -1;
  for (Drop& d : a.drops) {
    if (d.fd == fd) d = Drop{};
  }
}
