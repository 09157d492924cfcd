// Record files: the rules once, over the system's calls of file_system.h.
//
// The folder may belong to another account, and every name in it may have
// been put there by that account: no name is followed as a link, and the
// only file ever written is one this run has just created itself.
#include "runtime/record_file.h"

#include "runtime/file_system.h"
#include "runtime/pending_code.h"

struct RecordFileAccess {
  static OsFile& os_file(RecordFile& file) { return file.handle_; }
  static OsFile os_file(const RecordFile& file) { return file.handle_; }
  static std::int64_t& position(RecordFile& file) { return file.position_; }
  static std::int64_t position(const RecordFile& file) { return file.position_; }
  static const FileStamp& opened_as(const RecordFile& file) { return file.opened_as_; }
  static std::int64_t& written_behind(RecordFile& file) { return file.written_behind_; }
  static bool stand_in(const RecordFile& file) { return file.stand_in_; }
  static void open(RecordFile& file, OsFile os_file, const FileStamp& stamp, std::uint16_t record_size) {
    file.handle_ = os_file;
    file.position_ = 0;
    file.written_behind_ = 0;
    file.opened_as_ = stamp;
    file.record_size = record_size;
    file.is_open = true;
    file.stand_in_ = false;
  }
  static void open_stand_in(RecordFile& file, std::uint16_t record_size) {
    // The mark is set after open(), which clears it.
    open(file, kNoFile, FileStamp{}, record_size);
    file.stand_in_ = true;
  }
  // The system's file the handle held, which is the caller's to close.
  static OsFile release(RecordFile& file) {
    const OsFile os_file = file.handle_;
    file.handle_ = kNoFile;
    file.is_open = false;
    file.stand_in_ = false;
    return os_file;
  }
};

namespace {

using Access = RecordFileAccess;

// Set by rehearse_only and never cleared, so it must be set before the first create or erase it is
// to cover.
bool g_rehearsing = false;
// In rehearsal, what removing an earlier start would have given back to the
// disk: the room the new file can count on.
std::int64_t g_room_freed = 0;

// The ending of every operation: a failure's code pending, or nothing.
void leave_pending(FailureCode code) {
  // Success does not clear a code already pending from an earlier operation.
  if (code != kNoFailure) set_pending_code(code);
}

bool require_open(const RecordFile& file) {
  if (file.is_open) return true;
  set_pending_code(kNotOpen);
  return false;
}

void open_file(RecordFile& file, OpenMode mode, std::uint16_t record_size) {
  OsFile os_file = kNoFile;
  FileStamp stamp;
  const FailureCode code = os_open(file.name, mode, os_file, stamp);
  // A failed open leaves the handle as it was. The stamp kept here is what name_check,
  // require_unchanged and erase_file later compare with.
  if (code == kNoFailure) Access::open(file, os_file, stamp, record_size);
  leave_pending(code);
}

// Whether the name still leads to the open file: 0, kNoLongerNamed when it
// leads nowhere or to another file, or the code of what keeps it from being
// looked up.
FailureCode name_check(const RecordFile& file) {
  bool found = false;
  FileStamp now;
  const FailureCode code = os_look_up(file.name, found, now);
  if (code != kNoFailure) return code;
  return found && same_file(now, Access::opened_as(file)) ? kNoFailure : kNoLongerNamed;
}

// Up to one record at the handle's position.
Transfer read_record(const RecordFile& file, void* buffer) {
  // The position is left to the callers, which differ: fetch_record advances by a whole record or
  // not at all, fetch_up_to_record by whatever was read.
  return os_read_at(Access::os_file(file), buffer, file.record_size, Access::position(file));
}

// Every full 4 MiB stored since the last ask is handed to write-behind.
constexpr std::int64_t kWriteBehindStep = std::int64_t{4} << 20;

void write_behind(RecordFile& file) {
  std::int64_t& asked = Access::written_behind(file);
  // Rounds down to whole steps: with 0 asked and the position at 9 MiB, 8 MiB are asked for, and
  // the next ask comes at 12 MiB. A position moved back before `asked` gives zero or less, and no
  // ask.
  const std::int64_t length = (Access::position(file) - asked) / kWriteBehindStep * kWriteBehindStep;
  if (length <= 0) return;
  os_write_behind(Access::os_file(file), asked, asked + length);
  asked += length;
}

// Divides rather than multiplies, so the test itself cannot overflow. With records of 512 bytes
// the last n is 2^54 - 1; 2^54 would need offset 2^63. The record size must not be 0.
bool addressable(const RecordFile& file, RecordIndex n) { return n >= 0 && n <= INT64_MAX / file.record_size; }

}  // namespace

void bind_file(RecordFile& file, const char* name) {
  // Resets every field without closing anything, so a file still open must be closed first. The
  // name is kept as a pointer and must outlive the handle's use.
  file = RecordFile{};
  file.name = name;
}

void open_existing(RecordFile& file, std::uint16_t record_size) { open_file(file, OpenMode::kReadWrite, record_size); }

void open_for_reading(RecordFile& file, std::uint16_t record_size) { open_file(file, OpenMode::kRead, record_size); }

bool name_is_free(const RecordFile& file) {
  bool found = false;
  FileStamp stamp;
  const FailureCode code = os_look_up(file.name, found, stamp);
  leave_pending(code);
  // False covers both a taken name and a failed lookup; only the pending code tells them apart.
  return code == kNoFailure && !found;
}

void rehearse_only() { g_rehearsing = true; }

void create_file_like(RecordFile& file, std::uint16_t record_size, const RecordFile& model) {
  if (!require_open(model)) return;
  if (g_rehearsing) {
    const FailureCode code = os_may_create(file.name);
    if (code == kNoFailure) Access::open_stand_in(file, record_size);
    return leave_pending(code);
  }
  OsFile os_file = kNoFile;
  FileStamp stamp;
  FailureCode code = os_open(file.name, OpenMode::kCreateNew, os_file, stamp);
  if (code != kNoFailure) return leave_pending(code);
  std::uint64_t names = 0;
  code = os_copy_owner_and_bits(os_file, Access::os_file(model));
  // Stamped again because a change of owner or bits moves the file's change time, which would make
  // the stamp from the open out of date.
  if (code == kNoFailure) code = os_stamp(os_file, stamp, names);
  if (code != kNoFailure) {
    // The handle does not hold this file yet, so it is closed directly; the result is ignored to
    // keep the first failure as the one reported.
    os_close(os_file);
    return leave_pending(code);
  }
  Access::open(file, os_file, stamp, record_size);
}

void require_sole_name(const RecordFile& file, FailureCode otherwise) {
  if (!require_open(file) || Access::stand_in(file)) return;
  FileStamp stamp;
  std::uint64_t names = 0;
  FailureCode code = os_stamp(Access::os_file(file), stamp, names);
  if (code == kNoFailure && names != 1) code = otherwise;
  leave_pending(code);
}

void require_size_allowed(const RecordFile& file, RecordIndex count, std::uint16_t record_size) {
  if (record_size == 0 || count <= 0) return;
  const std::int64_t largest = os_largest_file(file.name);
  // With a largest size of 4294967295 and records of 512 bytes, 8388607 records pass and 8388608
  // fail. A negative answer sets no limit.
  if (largest >= 0 && count > largest / record_size) leave_pending(kFileTooLarge);
}

void reserve_records(RecordFile& file, RecordIndex count) {
  if (!require_open(file)) return;
  const std::int64_t from = Access::position(file);
  // Keeps position plus length within 64 bits; a count beyond that reserves nothing and reports
  // nothing.
  if (count <= 0 || count > (INT64_MAX - from) / file.record_size) return;
  const std::int64_t length = count * file.record_size;
  if (Access::stand_in(file)) {
    const std::int64_t room = os_free_room(file.name);
    // Needing 10 GiB with 7 free and 4 to be freed passes. The removal must be rehearsed before
    // this call for its room to count; a negative room is no failure.
    return leave_pending(room >= 0 && length > room + g_room_freed ? kNoRoom : kNoFailure);
  }
  leave_pending(os_reserve(Access::os_file(file), from, length));
}

RecordIndex next_record_with_data(RecordFile& file, RecordIndex n) {
  if (!file.is_open || !addressable(file, n)) return n;
  const std::int64_t data = os_next_data(Access::os_file(file), n * file.record_size);
  // Rounds down to the record that holds the byte: data at 450 with records of 100 bytes is record
  // 4.
  if (data >= 0) return data / file.record_size;
  // Only zeros follow: the first record at or past the end of the file.
  FileStamp stamp;
  std::uint64_t names = 0;
  if (os_stamp(Access::os_file(file), stamp, names) != kNoFailure) return n;
  // Rounds up, past a partial last record: 1050 bytes in records of 100 give 11, where
  // record_count gives 10.
  const RecordIndex end = (stamp.size + file.record_size - 1) / file.record_size;
  return end > n ? end : n;
}

RecordIndex record_count(RecordFile& file) {
  if (!require_open(file)) return 0;
  FileStamp stamp;
  std::uint64_t names = 0;
  const FailureCode code = os_stamp(Access::os_file(file), stamp, names);
  leave_pending(code);
  return code == kNoFailure ? stamp.size / file.record_size : 0;
}

void seek_record(RecordFile& file, RecordIndex n) {
  if (!require_open(file)) return;
  if (!addressable(file, n)) return leave_pending(kNoSuchRecord);
  Access::position(file) = n * file.record_size;
}

void fetch_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return;
  const Transfer t = read_record(file, buffer);
  // A short read carries no code of its own, so it gets one here. The position then stays, and the
  // same record can be fetched again.
  if (t.code == kNoFailure && !t.complete(file.record_size)) set_pending_code(kShortRead);
  leave_pending(t.code);
  if (t.complete(file.record_size)) Access::position(file) += file.record_size;
}

std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer) {
  if (!require_open(file)) return 0;
  const Transfer t = read_record(file, buffer);
  leave_pending(t.code);
  // A failure returns 0 as the end of the file does; the pending code is the difference.
  if (t.code != kNoFailure) return 0;
  Access::position(file) += static_cast<std::int64_t>(t.done);
  return static_cast<std::uint16_t>(t.done);
}

RecordIndex store_records(RecordFile& file, const void* buffer, RecordIndex count) {
  if (!require_open(file)) return 0;
  std::int64_t& position = Access::position(file);
  if (Access::stand_in(file)) {
    position += count * file.record_size;
    return count;
  }
  const std::size_t size = static_cast<std::size_t>(count) * file.record_size;
  const Transfer t = os_write_at(Access::os_file(file), buffer, size, position);
  // A record written in part is not counted: 1300 bytes of three 512-byte records give 2, the
  // position moves by 1024, and the next store overwrites the 276 bytes left over.
  const auto whole = static_cast<RecordIndex>(t.done / file.record_size);
  position += whole * file.record_size;
  if (t.code == kNoFailure && !t.complete(size)) set_pending_code(kShortWrite);
  leave_pending(t.code);
  write_behind(file);
  return whole;
}

void store_record(RecordFile& file, const void* buffer) { store_records(file, buffer, 1); }

void sync_file(RecordFile& file) {
  if (!require_open(file) || Access::stand_in(file)) return;
  leave_pending(os_sync(Access::os_file(file)));
}

void sync_folder(const RecordFile& file) {
  if (g_rehearsing) return;
  leave_pending(os_sync_folder(file.name));
}

void lock_folder(const RecordFile& file) { leave_pending(os_lock_folder(file.name)); }

void require_still_named(const RecordFile& file, FailureCode otherwise) {
  if (!require_open(file) || Access::stand_in(file)) return;
  const FailureCode code = name_check(file);
  // Only a lost name becomes `otherwise`; a failed lookup keeps its own code.
  leave_pending(code == kNoLongerNamed ? otherwise : code);
}

void watch_for_writers(RecordFile& file) {
  if (!require_open(file)) return;
  // The system's file is passed by reference, so the call can put another one in the handle.
  leave_pending(os_watch_for_writers(file.name, Access::os_file(file), Access::opened_as(file)));
}

void require_unchanged(const RecordFile& file) {
  if (!require_open(file)) return;
  FileStamp now;
  std::uint64_t names = 0;
  FailureCode code = os_stamp(Access::os_file(file), now, names);
  if (code == kNoFailure) {
    const FileStamp& then = Access::opened_as(file);
    // The change time also shows a write whose modification time was set back afterwards. The
    // stamp dates from the opening, so a store through this same handle would count as a change
    // too.
    const bool unchanged = now.size == then.size && now.modified_ns == then.modified_ns &&
                           now.changed_ns == then.changed_ns && !os_writer_came();
    if (!unchanged) code = kChangedDuringRun;
  }
  leave_pending(code);
}

void close_handle(RecordFile& file) {
  if (!require_open(file)) return;
  // Read before release(), which clears the mark.
  const bool stand_in = Access::stand_in(file);
  const OsFile os_file = Access::release(file);
  if (!stand_in) leave_pending(os_close(os_file));
}

void erase_file(RecordFile& file, FailureCode if_replaced) {
  if (!require_open(file)) return;
  if (Access::stand_in(file)) return close_handle(file);
  // The file opened, which watch_for_writers may have opened again, proven
  // the same.
  const FileStamp identity = Access::opened_as(file);
  // Released within the call, so the handle ends up closed whatever the result.
  const FailureCode code = os_remove_own(file.name, Access::release(file), identity, g_rehearsing);
  // Counted only when the removal would succeed, for reserve_records to add to the free room.
  if (g_rehearsing && code == kNoFailure) g_room_freed += identity.allocated;
  leave_pending(code == kNoLongerNamed ? if_replaced : code);
}
