/*
 * Holds one failure code between the operation that sets it and the caller that collects it.
 */
#include "runtime/pending_code.h"

namespace {
std::uint16_t g_pending_code = 0;
}

void set_pending_code(std::uint16_t code) { g_pending_code = code; }

std::uint16_t pending_code() { return g_pending_code; }

std::uint16_t last_io_result() {
  // Copied before the reset, so a second call straight after returns 0.
  const std::uint16_t code = g_pending_code;
  g_pending_code = 0;
  return code;
}
