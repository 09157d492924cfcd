// The pending failure code: one value for the whole process, 0 for none.
// A failing file or console operation replaces it; a succeeding one leaves it
// alone; only last_io_result() clears it.
#pragma once

#include <cstdint>

#include "runtime/failure_report.h"

inline constexpr std::uint16_t kShortRead = 100;
inline constexpr std::uint16_t kShortWrite = 101;
inline constexpr std::uint16_t kNotOpen = 103;

// Failures the runtime finds itself, set by these names on every system.
// Each number is the one Linux gives the nearest error of its own, so that
// a report reads the same whichever way the failure was found.
inline constexpr std::uint16_t kNoLongerNamed = 2;     // users.dat is not the file that was opened (ENOENT)
inline constexpr std::uint16_t kAnotherRunHolds = 11;  // another conversion holds the folder (EWOULDBLOCK)
// users.dat written, replaced or opened for writing by another process
// during the run, or open for writing when it starts (EBUSY).
inline constexpr std::uint16_t kChangedDuringRun = 16;
// users091.dat has another name too: users.dat itself, or a file elsewhere
// (EEXIST).
inline constexpr std::uint16_t kLinkedFile = 17;
inline constexpr std::uint16_t kIsFolder = 21;      // EISDIR
inline constexpr std::uint16_t kNotPlainFile = 22;  // a FIFO, a socket or a device (EINVAL)
// Another process holds a lease on the file: opening it would wait for that
// process (ETXTBSY, "file busy").
inline constexpr std::uint16_t kInUseElsewhere = 26;
// "users091.dat" holds data this conversion did not write: the run refuses
// to remove it. (39 is Linux's ENOTEMPTY, which says the same of a folder.)
inline constexpr std::uint16_t kHoldsOtherData = 39;
// users.dat or users091.dat is a symbolic link, which is never followed
// (ELOOP, what an open that does not follow links gives).
inline constexpr std::uint16_t kSymbolicLink = 40;

void set_pending_code(std::uint16_t code);
std::uint16_t pending_code();  // reads without clearing
std::uint16_t last_io_result();

// Follows every checked operation: with a code pending it ends the process
// with the failure report for `where` (or with the break, if one is pending
// too).
void check_io(CallSite where = CallSite::current());

// A checked operation whose check must wait (until the records before it are
// written and shown): its code, taken from the pending code, and the place
// of the check that took it, which a report names when the check is made.
struct HeldCheck {
  std::uint16_t code = 0;
  CallSite where{};
  bool failed() const { return code != 0; }
};
HeldCheck hold_check(CallSite where = CallSite::current());
void check_io(const HeldCheck& held);
