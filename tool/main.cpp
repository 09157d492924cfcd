// Until the dialogue is in place the tool converts at once.
#include "runtime/console.h"
#include "runtime/failure_report.h"
#include "tool/tool_state.h"

int main() {
  start_console();
  clear_screen();
  move_cursor(47, 7);  // where the question will leave the cursor
  bind_file(legacy_file, kLegacyFileName);
  open_existing(legacy_file, kLegacyUserRecordSize);
  check_io();
  run_conversion();
  end_process(0);
}
