// Every failure code the tool can report, named once, on every system. A
// report shows the code's three digits and the process ends with it as its
// status; tool/diagnostics.cpp says what each means and what to do, and the
// README and the manual list the same.
//
// The codes the runtime finds itself are set by these names. A system's own
// error becomes a code in that system's one table (runtime/posix/os_error.cpp,
// runtime/windows/os_error.cpp), into this same set: Linux's error numbers
// are the codes, and another system's errors take the number Linux gives the
// same failure.
#pragma once

#include <cstdint>

using FailureCode = std::uint16_t;

inline constexpr FailureCode kNoFailure = 0;

// What the runtime finds itself. Each number is the one Linux gives the
// nearest error of its own, so that a report reads the same whichever way
// the failure was found.
inline constexpr FailureCode kNoLongerNamed = 2;     // users.dat is not the file that was opened (ENOENT)
inline constexpr FailureCode kAnotherRunHolds = 11;  // another conversion holds the folder (EWOULDBLOCK)
// users.dat written, replaced or opened for writing by another process
// during the run, or open for writing when it starts (EBUSY).
inline constexpr FailureCode kChangedDuringRun = 16;
// users091.dat has another name too: users.dat itself, or a file elsewhere
// (EEXIST).
inline constexpr FailureCode kLinkedFile = 17;
inline constexpr FailureCode kIsFolder = 21;      // EISDIR
inline constexpr FailureCode kNotPlainFile = 22;  // a FIFO, a socket or a device (EINVAL)
inline constexpr FailureCode kNoSuchRecord = 22;  // a record number no file can hold (EINVAL)
// Another process holds a lease on the file: opening it would wait for that
// process (ETXTBSY, "file busy").
inline constexpr FailureCode kInUseElsewhere = 26;
// The new file would be larger than a file-size limit allows: the file
// system's own (FAT32's 4 GiB) or the process's (EFBIG).
inline constexpr FailureCode kFileTooLarge = 27;
// The disk has no room for the whole new file, which the run sets aside
// before its first record (ENOSPC).
inline constexpr FailureCode kNoRoom = 28;
// users.dat has another name too (a hard link): its data would stay under
// that name after the run deleted this one (EMLINK, "too many links").
inline constexpr FailureCode kDataHasAnotherName = 31;
// "users091.dat" holds data this conversion did not write: the run refuses
// to remove it. (39 is Linux's ENOTEMPTY, which says the same of a folder.)
inline constexpr FailureCode kHoldsOtherData = 39;
// users.dat or users091.dat is a symbolic link, which is never followed
// (ELOOP, what an open that does not follow links gives).
inline constexpr FailureCode kSymbolicLink = 40;
// users091.dat no longer leads to the file the run wrote (removed, renamed
// or replaced by another process), or an earlier users091.dat was replaced
// before its removal: users.dat is kept (ESTALE, "stale file handle": the
// name no longer leads to the file in hand).
inline constexpr FailureCode kConvertedFileTaken = 116;

// The record files' own.
inline constexpr FailureCode kShortRead = 100;   // a record read with fewer bytes than its size
inline constexpr FailureCode kShortWrite = 101;  // a record written with fewer bytes: a full disk or quota
inline constexpr FailureCode kNotOpen = 103;     // an operation on a handle that is not open

// Device failures: 150 plus the device's error number (0 to 31).
inline constexpr FailureCode kFirstDeviceFailure = 150;
inline constexpr FailureCode kLastDeviceFailure = 181;
inline constexpr FailureCode kWriteProtected = 150;
inline constexpr FailureCode kDriveNotReady = 152;
inline constexpr FailureCode kWriteFault = 160;      // an I/O error writing or flushing
inline constexpr FailureCode kReadFault = 161;       // an I/O error reading
inline constexpr FailureCode kGeneralFailure = 162;  // an I/O error elsewhere

// A system error that has no code in the set, or whose number would read as
// another code (a success, a code of the tool's own, the break): kept as a
// failure of the system, never as anything else.
inline constexpr FailureCode kOtherSystemError = 254;

// The break key: the status, never a report.
inline constexpr int kBreakStatus = 255;
// A signal N that ends the tool ends it with status 128 + N, and no report.
inline constexpr int kSignalStatusBase = 128;

// Whether a system's error number can stand as its own code: one that no
// code of the tool's own, no device failure and not the break takes, and that
// a report's three digits and the exit status hold whole.
constexpr bool is_own_system_code(unsigned long err) {
  return err > 0 && err < kOtherSystemError && err != kShortRead && err != kShortWrite && err != kNotOpen &&
         (err < kFirstDeviceFailure || err > kLastDeviceFailure);
}

// The system's own words for an error number that stands as its code: ""
// where the system does not say them here, nullptr for a number that is no
// error of the system's.
const char* system_text_of(FailureCode code);

// Where this system's operator meets a code in its own way (a sharing
// violation on Windows, say), what the code means and what to do there;
// nullptr where the common words hold.
const char* system_meaning_for(FailureCode code);
const char* system_remedy_for(FailureCode code);
