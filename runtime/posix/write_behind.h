// Write-behind: the disk asked to start writing what a file has stored, so
// that it works while the run goes on and the final sync has less to wait
// for; and pages the run is done with dropped from the page cache behind
// it, so that a large conversion does not fill memory (and make the kernel
// find and zero new pages) with data it will not touch again. The asks are
// made by a helper thread that the run never waits for: an ask can sleep
// until the disk takes the data, and a run that slept there would stall its
// marks.
//
// Only a start (SYNC_FILE_RANGE_WRITE): a wait would stall the helper for
// nothing, and could consume the file's write-error mark before the final
// fsync, which alone reports a failed write. A drop is advice
// (POSIX_FADV_DONTNEED), which the system follows only for pages already
// written: a page not yet on the disk is never dropped, and nothing waits
// for one. An ask that fails, or a file system or system that cannot do it,
// leaves everything as it was.
#pragma once

#include <cstdint>

// Asks that the bytes of `fd` from `from` to `to` start reaching the disk,
// and returns without waiting for that; the bytes asked for before are then
// dropped from the page cache once written. Where no helper can be started
// the ask is made here, and nothing is dropped.
void start_writing_behind(int fd, std::int64_t from, std::int64_t to);

// The bytes of `fd` before `to` will not be read again: the helper drops
// them from the page cache. Nothing where no helper runs.
void drop_behind(int fd, std::int64_t to);

// Returns once no ask on `fd` is in progress, and makes none after: before
// `fd` is synced or closed, so that nothing of the helper's outlives it.
void stop_writing_behind(int fd);
