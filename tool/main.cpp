// The tool from start to end: the warning screen, the question, and one of
// four outcomes.
#include <string_view>

#include "runtime/console.h"
#include "runtime/pending_code.h"
#include "tool/command_line.h"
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

// Unchecked: the outcome depends on why it cannot be opened.
void open_legacy_file() {
  bind_file(legacy_file, kLegacyFileName);
  open_existing(legacy_file, kLegacyUserRecordSize);
  legacy_open_code = last_io_result();
}

// Each message stands on the options row, over "1. Yes    2. No".
void select_outcome() {
  if (answer == '2') {
    blank_line();
    write_line("Conversion cancelled");
    return;
  }
  if (legacy_open_code == 0) {
    run_conversion();
    return;
  }
  // Existing data is never called missing: a "users.dat" that is there but
  // cannot be opened for reading and writing (a read-only mount, another
  // account's file) ends with the report of why.
  if (plain_file_exists(legacy_file)) {
    set_pending_code(legacy_open_code);
    check_io();
  }
  // Unchecked, like the legacy open: converted data only has to be there to
  // count, so it is opened for reading only; one that is there but cannot be
  // read ends with the report of why.
  bind_file(probe_file, kNewFileName);
  open_for_reading(probe_file, kUserRecord091Size);
  const std::uint16_t probe_code = last_io_result();
  if (probe_code != 0 && plain_file_exists(probe_file)) {
    set_pending_code(probe_code);
    check_io();
  }
  const bool already_converted = probe_code == 0;
  blank_line();
  write_line(already_converted ? "User data has already been converted" : "No user data exists to be converted");
}

}  // namespace

int main(int argc, char** argv) {
  answer_command_line(argc, argv);
  start_console();
  show_warning_screen();
  wait_for_answer();
  open_legacy_file();
  select_outcome();
  end_process(0);
}
