// What identifies a file and its content at one moment, on every system.
#pragma once

#include <cstdint>

// What identifies a file and its content at one moment: which file it is,
// and its size and times. Two stamps that agree mean nobody has written it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::int64_t allocated = 0;  // bytes it takes on its disk, which removing it gives back
};

// Whether two stamps are of one file, whatever its content.
inline bool same_file(const FileStamp& a, const FileStamp& b) { return a.device == b.device && a.inode == b.inode; }
