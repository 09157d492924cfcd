// The conversion run: every record of "users.dat" into "users091.dat", one
// progress mark per record, then "users.dat" deleted.
//
// The records go in batches, each read, converted, written in one write and
// then shown by its marks in one terminal write: the work reaches the system
// in large pieces, and what anyone can see is what converting one record at a
// time gives. A failure at a record leaves the records before it written and
// shows the marks up to its own before the report; a break is acted on at the
// mark of the record it finds, before that record is read.
#include "tool/conversion_run.h"

#include <algorithm>

#include "runtime/checked.h"
#include "runtime/console.h"
#include "tool/tool_state.h"

namespace {

RecordIndex last = 0;       // the number of records less one
RecordIndex i = 0;          // the first record of the batch in hand
RecordIndex converted = 0;  // the records of the last batch

// Records first to first + count - 1, or those before the record at whose
// mark a break finds the run: how many were converted.
RecordIndex convert_batch(RecordIndex first, RecordIndex count) {
  RecordIndex fetched = 0;
  HeldCheck fetch;
  while (fetched < count && !break_pending()) {
    seek_record(legacy_file, first + fetched);
    fetch_record(legacy_file, &legacy_record);
    fetch = hold_check();
    if (fetch.failed()) break;
    convert_record(legacy_record, output_batch[static_cast<std::size_t>(fetched)]);
    ++fetched;
  }
  seek_record(new_file, first);
  check_io();
  const RecordIndex stored = store_records(new_file, output_batch.data(), fetched);
  const HeldCheck store = hold_check();
  // The mark of a record that failed is shown before its report.
  put_progress(static_cast<std::size_t>(stored) + (store.failed() || fetch.failed() ? 1 : 0));
  check_io();
  check_io(store);
  check_io(fetch);
  return stored;
}

// A "users091.dat" there before the run is removed only when it is a plain
// file of this one name that holds nothing but the start of this
// conversion; anything else ends the run, and the file stays exactly as it
// was. It is never written: the run writes only a file it creates itself,
// which no other process can have open from before. What is removed is the
// file compared, never another put under its name meanwhile.
void remove_earlier_start() {
  open_for_reading(new_file, kUserRecord091Size);
  check_io();
  require_sole_name(new_file);
  check_io();
  if (!holds_only_the_conversion_of(new_file, legacy_file)) {
    set_pending_code(kHoldsOtherData);
    check_io();
  }
  erase_file(new_file, kConvertedFileTaken);
  check_io();
}

}  // namespace

bool holds_only_the_conversion_of(RecordFile& existing, RecordFile& legacy) {
  const RecordIndex legacy_count = record_count(legacy);
  check_io();
  const auto* have = reinterpret_cast<const Byte*>(&existing_record);
  const auto* expected = reinterpret_cast<const Byte*>(&output_batch[0]);
  bool same_so_far = true;
  for (RecordIndex k = 0;; ++k) {
    // Past the start of the conversion only zeros may follow: a hole of a
    // sparse file is zeros, and is passed over unread.
    if (!same_so_far) k = next_record_with_data(existing, k);
    seek_record(existing, k);
    check_io();
    const std::uint16_t bytes = fetch_up_to_record(existing, &existing_record);
    check_io();
    if (bytes == 0) return true;
    if (k >= legacy_count) same_so_far = false;
    if (same_so_far) {
      seek_record(legacy, k);
      check_io();
      fetch_record(legacy, &legacy_record);
      check_io();
      convert_record(legacy_record, output_batch[0]);
    }
    for (std::uint16_t b = 0; b < bytes; ++b) {
      if (same_so_far && have[b] == expected[b]) continue;
      same_so_far = false;
      if (have[b] != 0) return false;
    }
  }
}

void run_conversion() {
  // Converting a file with another name too would leave its data there,
  // under whatever rights that name has.
  require_sole_name(legacy_file, kDataHasAnotherName);
  check_io();
  // The product still writing "users.dat" would lose what the run did not
  // convert: a writer now refuses the run, one later is noticed. The
  // "users.dat" that was opened must still be the one by that name.
  watch_for_writers(legacy_file);
  check_io();
  const RecordIndex count = record_count(legacy_file);
  check_io();
  bind_file(new_file, kNewFileName);
  // A file system that cannot hold the whole conversion (FAT's 4 GiB)
  // refuses it before anything changes.
  require_size_allowed(new_file, count, kUserRecord091Size);
  check_io();
  const bool earlier_start = !name_is_free(new_file);
  check_io();
  if (earlier_start) remove_earlier_start();
  // The converted data belongs to whoever owned the old data, and is never
  // readable by more people than the old data was.
  create_file_like(new_file, kUserRecord091Size, legacy_file);
  check_io();
  end_line();
  check_io();
  put_text("Converting users");
  check_io();
  records_to_convert = count;
  // The disk's room for the whole conversion found up front: a disk without
  // it ends the run here, and finding it while the run writes behind held
  // the run's own writes up for milliseconds at a time.
  reserve_records(new_file, count);
  check_io();
  last = count - 1;
  for (i = 0; i <= last; i += converted) {
    act_on_break_at_mark();  // the mark of record i, before it is read
    converted = convert_batch(i, std::min(kBatchRecords, last - i + 1));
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
  // The old data goes only while the converted data stands where the
  // product looks for it, under this one name.
  require_still_named(new_file, kConvertedFileTaken);
  check_io();
  require_sole_name(new_file, kConvertedFileTaken);
  check_io();
  // Only the run's own "users.dat", however its name was moved meanwhile;
  // the handle is closed with it.
  erase_file(legacy_file, kChangedDuringRun);
  check_io();
  // "Done" only once the delete is on disk: a power cut must not bring
  // "users.dat" back beside the finished conversion.
  sync_folder(legacy_file);
  check_io();
  close_handle(new_file);
  check_io();
  put_text("Done");
  check_io();
  end_line();
  check_io();
}
