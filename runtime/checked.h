// Checked operations: a failed operation's pending code ends the process
// with the failure report, through the console's one way out.
#pragma once

#include <cstdint>

#include "runtime/failure_report.h"
#include "runtime/pending_code.h"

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
