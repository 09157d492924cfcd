// How far a read or a write got, on any system.
#pragma once

#include <cstddef>

#include "runtime/failure_codes.h"

// `done` bytes, then 0 or the code of the failure that stopped it. A read
// that reaches the end of a file is no failure; a write that moves nothing
// stops with code 0 and is a short one.
struct Transfer {
  std::size_t done = 0;
  FailureCode code = kNoFailure;
  bool complete(std::size_t size) const { return done == size; }
};
