// The two ways every system call of the runtime is made: resumed after a
// signal, and, for reads and writes, repeated until every byte has moved.
#pragma once

#include <cerrno>
#include <cstddef>

#include "runtime/os_error.h"
#include "runtime/transfer.h"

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

// Calls `step(offset, count)` (a read or write of `count` bytes at `offset`
// into the transfer; it returns the bytes moved or -1 with errno) until
// `size` bytes have moved, one of them moves nothing, or one fails: then
// with the code of its errno for a call of `kind`.
template <typename Step>
Transfer move_every_byte(std::size_t size, IoKind kind, Step step) {
  Transfer t;
  while (t.done < size) {
    const auto n = resumed([&] { return step(t.done, size - t.done); });
    if (n < 0) {
      t.code = code_for_os_error(static_cast<unsigned long>(errno), kind);
      break;
    }
    if (n == 0) break;
    t.done += static_cast<std::size_t>(n);
  }
  return t;
}
