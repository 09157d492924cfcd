// Files of fixed-size records addressed by record number.
//
// Every operation that can fail reports through the pending code (see
// pending_code.h) and returns normally; the caller decides whether the failure
// ends the process. The handle keeps its own position and the file is read and
// written with positioned calls, so a position is never shared or lost.
#pragma once

#include <cstdint>

// A record number counted from 0. 64 bits wide, so that no file is too large
// to count or address: byte offsets are record number times record size.
using RecordIndex = std::int64_t;

struct RecordFile {
  const char* name = nullptr;  // used unchanged; relative to the current folder
  std::uint16_t record_size = 0;
  bool is_open = false;
  int fd = -1;
  std::int64_t position = 0;  // byte offset of the next fetch or store
};

// Binds the handle to `name` and leaves it closed; touches no file.
void bind_file(RecordFile& file, const char* name);

// Opens the existing file for reading and writing at record 0. A file that is
// missing or may not be written fails with the system's error.
void open_existing(RecordFile& file, std::uint16_t record_size);

// Creates the file, or empties an existing one, open for reading and writing
// at record 0. A new file starts readable by its owner only.
void create_file(RecordFile& file, std::uint16_t record_size);

// The number of whole records; bytes after the last whole record don't count.
RecordIndex record_count(RecordFile& file);

// Positions at record n; a position past the end is accepted.
void seek_record(RecordFile& file, RecordIndex n);

// One record at the position, advancing past it: fewer bytes fail with 100.
void fetch_record(RecordFile& file, void* buffer);

// One record at the position, advancing past it: fewer bytes fail with 101.
void store_record(RecordFile& file, const void* buffer);

// Flushes the file's data to stable storage.
void sync_file(RecordFile& file);

// Flushes the folder that holds the file's name, so that the name itself
// survives a power cut.
void sync_folder(const RecordFile& file);

// Gives `to` the permission bits of `from`, changing nothing where they agree.
void copy_permissions(const RecordFile& from, RecordFile& to);

// Closes the file; the handle is closed afterwards even when this fails.
void close_handle(RecordFile& file);

// Deletes the file the handle names; open or not is not looked at.
void erase_file(const RecordFile& file);
