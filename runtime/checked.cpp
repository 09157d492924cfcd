/*
 * Ends the process on a nonzero code, pending or held.
 */
#include "runtime/checked.h"

#include "runtime/console.h"

void check_io(CallSite where) { check_io(HeldCheck{pending_code(), where}); }

HeldCheck hold_check(CallSite where) { return HeldCheck{last_io_result(), where}; }

void check_io(const HeldCheck& held) {
  if (held.code == 0) return;
  // Code 300 gives status 44, while the report gets 300.
  end_process(held.code & 0xFF, failure_report_text(held.code, held.where));
}
