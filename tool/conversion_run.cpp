// The conversion run: every record of "users.dat" into "users091.dat", one
// progress mark per record, then "users.dat" deleted.
#include "runtime/console.h"
#include "runtime/failure_report.h"
#include "tool/tool_state.h"

namespace {
RecordIndex last = 0;  // the number of records less one
RecordIndex i = 0;     // the record in hand
}  // namespace

void run_conversion() {
  // One conversion per folder at a time; and the "users.dat" that was opened
  // must still be the one by that name (another run may have converted it).
  lock_folder(legacy_file);
  check_io();
  require_still_named(legacy_file);
  check_io();
  bind_file(new_file, kNewFileName);
  // Never "users.dat" itself under another name: emptying it would lose it.
  create_file(new_file, kUserRecord091Size, &legacy_file);
  check_io();
  // The converted data belongs to whoever owned the old data, and is never
  // readable by more people than the old data was.
  copy_owner_and_permissions(legacy_file, new_file);
  check_io();
  end_line();
  check_io();
  put_text("Converting users");
  check_io();
  const RecordIndex count = record_count(legacy_file);
  check_io();
  last = count - 1;
  for (i = 0; i <= last; ++i) {
    put_text(".");
    check_io();
    seek_record(legacy_file, i);
    check_io();
    fetch_record(legacy_file, &legacy_record);
    check_io();
    convert_record(legacy_record, output_record);
    seek_record(new_file, i);
    check_io();
    store_record(new_file, &output_record);
    check_io();
  }
  // The new file and its name reach the disk before the old file goes, so
  // that a power cut can never leave neither.
  sync_file(new_file);
  check_io();
  sync_folder(new_file);
  check_io();
  // A product still writing "users.dat" (an append, a rewrite, a new file
  // renamed over it) would lose what the run did not convert.
  require_unchanged(legacy_file);
  check_io();
  close_handle(legacy_file);
  check_io();
  erase_file(legacy_file);
  check_io();
  close_handle(new_file);
  check_io();
  put_text("Done");
  check_io();
  end_line();
  check_io();
}
