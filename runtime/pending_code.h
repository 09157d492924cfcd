// The pending failure code: one value for the whole process, 0 for none.
// A failing file or console operation replaces it; a succeeding one leaves it
// alone; only last_io_result() clears it.
#pragma once

#include <cstdint>

#include "runtime/failure_codes.h"
#include "runtime/failure_report.h"

void set_pending_code(std::uint16_t code);
std::uint16_t pending_code();  // reads without clearing
std::uint16_t last_io_result();

// Follows every checked operation: with a code pending it ends the process
// with the failure report for `where` (or with the break, if one is pending
// too).
void check_io(CallSite where = CallSite::current());

// A checked operation whose check must wait (until the records before it are
// written and shown): its code, taken from the pending code, and the place
// of the check that took it, which a report names when the check is made.
struct HeldCheck {
  std::uint16_t code = 0;
  CallSite where{};
  bool failed() const { return code != 0; }
};
HeldCheck hold_check(CallSite where = CallSite::current());
void check_io(const HeldCheck& held);
