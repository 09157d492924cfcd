// The two ways every system call of the runtime is made: resumed after a
// signal, and, for reads and writes, repeated until every byte has moved.
#pragma once

#include <cerrno>
#include <cstddef>

// The break only marks itself pending and a stopped process is continued:
// neither is a failure of the call, which is made again.
template <typename Call>
auto resumed(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// How far a read or a write got: every byte, or `done` bytes and then either
// the system's error or (error 0) a call that moved nothing: the end of a
// file read, or a write that was taken by no one.
struct Transfer {
  std::size_t done = 0;
  int error = 0;
  bool complete(std::size_t size) const { return done == size; }
};

// Calls `step(offset, count)` (a read or write of `count` bytes at `offset`
// into the transfer; it returns the bytes moved or -1 with errno) until
// `size` bytes have moved, one of them moves nothing, or one fails.
template <typename Step>
Transfer move_every_byte(std::size_t size, Step step) {
  Transfer t;
  while (t.done < size) {
    const auto n = resumed([&] { return step(t.done, size - t.done); });
    if (n < 0) {
      t.error = errno;
      break;
    }
    if (n == 0) break;
    t.done += static_cast<std::size_t>(n);
  }
  return t;
}
