/*
 * Keeps one failure code between operations and ends the process with a report when a check finds
 * it set.
 */
#include "runtime/pending_code.h"

#include "runtime/console.h"

namespace {
std::uint16_t g_pending_code = 0;
}

void set_pending_code(std::uint16_t code) { g_pending_code = code; }

std::uint16_t pending_code() { return g_pending_code; }

std::uint16_t last_io_result() {
  const std::uint16_t code = g_pending_code;
  g_pending_code = 0;
  return code;
}

void check_io(CallSite where) { check_io(HeldCheck{g_pending_code, where}); }

// Taking the code clears it, so a later check_io(where) does not report this failure early.
HeldCheck hold_check(CallSite where) { return HeldCheck{last_io_result(), where}; }

void check_io(const HeldCheck& held) {
  if (held.code == 0) return;
  end_process(held.code & 0xFF, failure_report_text(held.code, held.where));
}
