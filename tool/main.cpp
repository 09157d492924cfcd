// The tool from start to end: the warning screen, the question, and one of
// four outcomes.
#include <string_view>

#include "runtime/checked.h"
#include "runtime/console.h"
#include "tool/command_line.h"
#include "tool/conversion_run.h"
#include "tool/preflight.h"
#include "tool/tool_state.h"

namespace {

// A row of text and its line end, both checked. The call site is passed on so
// that a failure report names the row that failed.
void write_line(std::string_view text, CallSite where = CallSite::current()) {
  put_text(text);
  check_io(where);
  end_line();
  check_io(where);
}

void blank_line(CallSite where = CallSite::current()) {
  end_line();
  check_io(where);
}

void show_warning_screen() {
  clear_screen();
  write_line("Maldrek User Data Conversion - Converting to Version 0.91 Format");
  blank_line();
  write_line("Only run this program if you are upgrading from a version of Maldrek");
  write_line("previous to version 0.91.  If you have already run this program, there is");
  write_line("no need to run it again.");
  blank_line();
  write_line("Would you like to run the conversion utility? ");
  write_line("1. Yes    2. No");
  move_cursor(47, 7);  // right behind the question's closing space
}

void wait_for_answer() {
  do {
    answer = static_cast<char>(get_key());
  } while (answer != '1' && answer != '2');
}

// Unchecked: the outcome depends on why it cannot be opened. One conversion
// per folder at a time, and the lock comes first: a conversion already
// running here holds "users.dat" under a lease that opening it for writing
// would break. After '2' it is not opened at all, since "Conversion
// cancelled" must leave others' use of it alone too.
void open_legacy_file() {
  bind_file(legacy_file, kLegacyFileName);
  if (answer != '1') return;
  lock_folder(legacy_file);
  check_io();
  open_existing(legacy_file, kLegacyUserRecordSize);
  legacy_open_code = last_io_result();
}

// Existing data is never called missing: a file that is there but cannot be
// opened (a read-only mount, another account's file, a symbolic link, which
// is never followed) ends with the report of why, and so does a name that
// cannot be looked up (a failing disk). A folder, a FIFO or a device under
// the name holds no records.
void report_unless_absent(const RecordFile& file, std::uint16_t open_code) {
  if (open_code == 0 || open_code == kIsFolder || open_code == kNotPlainFile) return;
  const bool there = !name_is_free(file);
  check_io();
  if (there) {
    set_pending_code(open_code);
    check_io();
  }
}

// Each message stands on the options row, over "1. Yes    2. No".
void show_outcome(const char* message) {
  outcome_message = message;
  blank_line();
  write_line(message);
}

void select_outcome() {
  if (answer == '2') {
    show_outcome("Conversion cancelled");
    return;
  }
  if (legacy_open_code == 0) {
    run_conversion();
    return;
  }
  report_unless_absent(legacy_file, legacy_open_code);
  // Unchecked, like the legacy open: converted data only has to be there to
  // count, so it is opened for reading only.
  bind_file(probe_file, kNewFileName);
  open_for_reading(probe_file, kUserRecord091Size);
  const std::uint16_t probe_code = last_io_result();
  report_unless_absent(probe_file, probe_code);
  const bool already_converted = probe_code == 0;
  show_outcome(already_converted ? "User data has already been converted" : "No user data exists to be converted");
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  answer_command_line(argc, argv);
  if (checking) {
    // The run's own steps from here on, rehearsed: what they would do is
    // said, and nothing is changed.
    begin_check();
    answer = '1';
  } else {
    start_console();
    show_warning_screen();
    wait_for_answer();
  }
  open_legacy_file();
  select_outcome();
  end_process(0);
}
