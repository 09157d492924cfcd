// Files of fixed-size records addressed by record number.
//
// Every operation that can fail reports through the pending code (see
// pending_code.h) and returns normally; the caller decides whether the failure
// ends the process. The handle keeps its own position and the file is read and
// written with positioned calls, so a position is never shared or lost.
#pragma once

#include <cstdint>

#include "runtime/failure_codes.h"
#include "runtime/file_stamp.h"

// A record number counted from 0. 64 bits wide, so that no file is too large
// to count or address: byte offsets are record number times record size.
using RecordIndex = std::int64_t;

struct RecordFile {
  const char* name = nullptr;  // used unchanged; relative to the current folder
  std::uint16_t record_size = 0;
  bool is_open = false;

 private:
  friend struct RecordFileAccess;    // runtime/record_file.cpp, and only it
  std::intptr_t handle_ = -1;        // the system's open file
  std::int64_t position_ = 0;        // byte offset of the next fetch or store
  std::int64_t written_behind_ = 0;  // bytes from 0 whose writing the disk was asked to start
  FileStamp opened_as_;              // the file as it was when it was opened
  bool stand_in_ = false;            // rehearsed only: no file of the system's behind it
};

// From here on the record files change nothing: the run is rehearsed
// (maldrek-convert --check). Every operation that would change a file or a
// name asks instead whether the system would let it, and fails with the
// code it would fail with, or succeeds doing nothing: a file created in
// rehearsal is a stand-in that takes every record and writes none. Opens,
// reads, lookups, the folder's lock and the lease are the run's own.
void rehearse_only();

// Binds the handle to `name` and leaves it closed; touches no file.
void bind_file(RecordFile& file, const char* name);

// Every name is looked up and opened without following a symbolic link: a
// link under a name fails as kSymbolicLink. A file that another process
// holds a lease on fails as kInUseElsewhere at once, never waited for. A
// folder fails as kIsFolder, any other file that is no plain file as
// kNotPlainFile.

// Opens the existing file for reading and writing at record 0. A file that is
// missing, is no plain file or may not be written fails with the system's
// error.
void open_existing(RecordFile& file, std::uint16_t record_size);

// Opens the existing file for reading only, at record 0: to see that it is
// there and may be read. A file that is missing, is no plain file or may not
// be read fails with the system's error.
void open_for_reading(RecordFile& file, std::uint16_t record_size);

// Whether nothing at all stands under the name: no file, link, folder or
// anything else. A name that cannot be looked up (a failing disk, a folder
// that may not be searched) fails with its code and is not free.
bool name_is_free(const RecordFile& file);

// Creates the file, which must not exist yet, for reading and writing at
// record 0, readable by its owner only; then, before anything is written to
// it, gives it the owner and group of `model` where the process may give
// them (an owner it may not give is no failure) and the permission bits of
// `model`. Nothing but the new file is ever changed, and no other process can
// have it open from before. A name taken meanwhile fails as kHoldsOtherData.
void create_file_like(RecordFile& file, std::uint16_t record_size, const RecordFile& model);

// Fails as `otherwise` unless the open file has this one name: a file with
// another name too (a hard link) keeps its data there.
void require_sole_name(const RecordFile& file, FailureCode otherwise = kLinkedFile);

// Fails with kFileTooLarge where `count` records of `record_size` bytes
// make a larger file than the file system that would hold the bound
// `file` can hold (FAT's 4 GiB), or than the process may write (a shell's
// file-size limit); changes nothing, and asks only where it is known.
void require_size_allowed(const RecordFile& file, RecordIndex count, std::uint16_t record_size);

// Sets space aside on the disk for `count` records from the position, where
// the file system can, and leaves the file's size and bytes as they are: the
// disk then never has to find room for the records while they are written
// behind. No room (a full disk or quota) fails with its code before anything
// is written; a file system that cannot set space aside changes nothing.
void reserve_records(RecordFile& file, RecordIndex count);

// The first record from `n` on that may hold anything but zeros: the
// records in a hole of a sparse file are zeros, and are passed over unread.
// `n` itself where the file system does not tell its holes; past the last
// data, a record at or past the end of the file. Never fails.
RecordIndex next_record_with_data(RecordFile& file, RecordIndex n);

// The number of whole records; bytes after the last whole record don't count.
RecordIndex record_count(RecordFile& file);

// Positions at record n; a position past the end is accepted.
void seek_record(RecordFile& file, RecordIndex n);

// One record at the position, advancing past it: fewer bytes fail with 100.
// Only the record's own bytes can make it fail.
void fetch_record(RecordFile& file, void* buffer);

// Up to one record at the position, advancing past what it read: the bytes
// read, fewer than a record at the end of the file, 0 past it.
std::uint16_t fetch_up_to_record(RecordFile& file, void* buffer);

// One record at the position, advancing past it: fewer bytes fail with 101.
void store_record(RecordFile& file, const void* buffer);

// `count` records at the position in one write, advancing past those written.
// Returns how many whole records were written: `count`, or fewer with the
// code pending (101 for a short write). The disk is asked to start writing
// what has been stored as it goes (write-behind), so that the final flush
// finds little left; whether it does so changes nothing else.
RecordIndex store_records(RecordFile& file, const void* buffer, RecordIndex count);

// Flushes the file's data to stable storage.
void sync_file(RecordFile& file);

// Flushes the folder that holds the file's name, so that the name itself
// (or its deletion) survives a power cut. A folder that may be entered but
// not read cannot be flushed, and is no failure: the file's own flush then
// carries its name where the file system's journal commits the name with
// the file (ext4, XFS).
void sync_folder(const RecordFile& file);

// Takes an exclusive lock on the folder that holds the file's name, kept
// until the process ends: one conversion per folder at a time. Fails as
// kAnotherRunHolds while another process holds it, and only then: a folder
// that cannot be read, or a file system without locks, leaves the folder
// unlocked.
void lock_folder(const RecordFile& file);

// Fails as `otherwise` unless the name still leads to the open file.
void require_still_named(const RecordFile& file, FailureCode otherwise = kNoLongerNamed);

// From here on the open file is held for reading only (it is never written
// again), and any other process that opens it for writing is noticed: on
// Linux by a read lease, where the system grants one (the file's owner, or
// root). Fails as kChangedDuringRun while another process has it open for
// writing or mapped for writing, and as kNoLongerNamed when the name no
// longer leads to it. Where no lease can be had, only require_unchanged's
// comparison of size and times sees a writer.
void watch_for_writers(RecordFile& file);

// Fails as kChangedDuringRun unless the open file is unchanged since it was
// opened (size and times) and no other process has opened it for writing
// since watch_for_writers. (A name that no longer leads to it is found by
// erase_file, which removes only this very file.)
void require_unchanged(const RecordFile& file);

// Closes the file; the handle is closed afterwards even when this fails.
void close_handle(RecordFile& file);

// Deletes the open file, and only it, and closes the handle: its name is
// removed only while it leads to this very file, and when it leads to
// another (renamed or replaced meanwhile) that file is left as it stands and
// the call fails as `if_replaced`. A failure of the removal leaves the name
// as it was. Afterwards the file has no name left.
void erase_file(RecordFile& file, FailureCode if_replaced);
