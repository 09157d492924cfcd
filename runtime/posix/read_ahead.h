// Read-ahead windows for the files that the run reads from start to end,
// one each for the two it reads side by side ("users.dat", and an existing
// "users091.dat" before it is removed): one large read serves many records.
// Their number and size are fixed, so memory stays the same whatever the
// size of the files.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `size` bytes at `position` of the open file `fd` into `out` from the
// window, filling the window from `position` on where it does not hold them.
// False when the window cannot serve them (the end of the file, or bytes
// that could not be read): the caller then reads them by themselves, so that
// only their own bytes decide.
bool copy_from_read_ahead(int fd, std::int64_t position, std::size_t size, void* out);

// After a write to the file or its close (whose number may be reused).
void forget_read_ahead(int fd);
