// What each operating system gives the record files: a narrow set of calls
// on names and open files, in runtime/posix/file_system.cpp and
// runtime/windows/file_system.cpp. The rules of the record files are the
// portable code's, in runtime/record_file.cpp.
//
// Every call that can fail returns 0 or the failure code of what failed
// (failure_codes.h), never a system's own error. No call follows a name as
// a link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/failure_codes.h"
#include "runtime/file_stamp.h"
#include "runtime/transfer.h"

// An open file as the system holds it (a descriptor, a HANDLE).
using OsFile = std::intptr_t;
inline constexpr OsFile kNoFile = -1;

enum class OpenMode {
  kReadWrite,  // an existing file
  kRead,       // an existing file, for reading only
  kCreateNew,  // a new file, which must not exist, readable by its owner only
};

// Opens `name` as a plain file: a link fails as kSymbolicLink, a folder as
// kIsFolder, anything else that is no plain file as kNotPlainFile, a file
// another process holds a lease on as kInUseElsewhere (at once, never
// waited for), and, with kCreateNew, a name already taken as
// kHoldsOtherData. `stamp` is the opened file's.
FailureCode os_open(const char* name, OpenMode mode, OsFile& file, FileStamp& stamp);

// Which file it is, its size and times, and how many names it has.
FailureCode os_stamp(OsFile file, FileStamp& stamp, std::uint64_t& names);

// What the name leads to now, itself and not a link's target: `found` false
// when nothing stands there. Only "no such file" is absence.
FailureCode os_look_up(const char* name, bool& found, FileStamp& stamp);

Transfer os_read_at(OsFile file, void* buffer, std::size_t size, std::int64_t offset);
Transfer os_write_at(OsFile file, const void* buffer, std::size_t size, std::int64_t offset);

// Asks the disk to start writing bytes `from` to `to`; never waits, never
// fails (nothing at all where the system has no such ask).
void os_write_behind(OsFile file, std::int64_t from, std::int64_t to);

// Sets `length` bytes from `offset` aside on the disk, the file's size
// unchanged: no room fails (and gives back what was taken); a file system
// that cannot do it changes nothing and is no failure.
FailureCode os_reserve(OsFile file, std::int64_t offset, std::int64_t length);

// The largest file this process may make in the folder that holds `name`:
// its file system's own limit (FAT32's 4 GiB) or the process's (a shell's
// ulimit -f), whichever is smaller; -1 where no limit is known.
std::int64_t os_largest_file(const char* name);

// The offset of the first byte from `offset` on that may be other than
// zero (the holes of a sparse file are zeros); `offset` where the system
// cannot tell; a negative number when nothing but zeros follows.
std::int64_t os_next_data(OsFile file, std::int64_t offset);

// The owner and group of `model` where the process may give them (an owner
// it may not give is no failure), then exactly its access list (none where
// it has none: nothing the folder's defaults added stays) and its
// permission bits.
FailureCode os_copy_owner_and_bits(OsFile file, OsFile model);

// Whether this process may create `name`: 0, or the code creating it would
// fail with (the folder's right to add a name, a read-only disk, no free
// file entry on it). Changes nothing.
FailureCode os_may_create(const char* name);

// The bytes this process may still take on the disk that holds `name`
// (root's reserve counted for root); -1 where the system does not say.
std::int64_t os_free_room(const char* name);

FailureCode os_sync(OsFile file);
// The folder that holds the name: its entries to stable storage, where the
// system can (a folder that may not be read cannot be, and is no failure).
FailureCode os_sync_folder(const char* name);
// An exclusive lock on the folder that holds the name, kept until the
// process ends: kAnotherRunHolds while another process holds it; a folder
// or a file system where no lock can be taken is no failure.
FailureCode os_lock_folder(const char* name);

// From here on `file` (opened from `name` for reading and writing) is held
// for reading only and any other process that opens it for writing is
// noticed (os_writer_came). Fails as kChangedDuringRun while another process
// has it open or mapped for writing. Where the system cannot notice, `file`
// stays as it is.
FailureCode os_watch_for_writers(const char* name, OsFile& file, const FileStamp& opened_as);
bool os_writer_came();

FailureCode os_close(OsFile file);

// Removes `name` while it leads to the open `file` (`identity`), and only
// then, and closes `file` either way: kNoLongerNamed when it leads to
// another file or to nothing, which is left as it stands; the code of what
// failed otherwise, the name then as it was. Afterwards `file` has no name
// left. With `ask_only`, nothing is removed: the same identity, and whether
// the system would let this process remove the name (the folder's right,
// a sticky folder's rule, a file or folder marked immutable or read-only).
FailureCode os_remove_own(const char* name, OsFile file, const FileStamp& identity, bool ask_only);
