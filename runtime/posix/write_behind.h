// Write-behind: the disk asked to start writing what a file has stored, so
// that it works while the run goes on and the final sync has less to wait
// for. The asks are made by a helper thread that the run never waits for:
// an ask can sleep until the disk takes the data, and a run that slept there
// would stall its marks.
//
// Only a start (SYNC_FILE_RANGE_WRITE): a wait would stall the helper for
// nothing, and could consume the file's write-error mark before the final
// fsync, which alone reports a failed write. An ask that fails, or a file
// system that cannot do it, leaves everything as it was.
#pragma once

#include <cstdint>

// Asks that the bytes of `fd` from `from` to `to` start reaching the disk,
// and returns without waiting for that. Where no helper can be started the
// ask is made here.
void start_writing_behind(int fd, std::int64_t from, std::int64_t to);

// Returns once no ask on `fd` is in progress, and makes none after: before
// `fd` is synced or closed, so that nothing of the helper's outlives it.
void stop_writing_behind(int fd);
