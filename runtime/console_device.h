// What each operating system gives the console: the terminal itself, as a
// narrow set of calls (runtime/posix/console_device.cpp,
// runtime/windows/console_device.cpp). The console's rules (the cursor,
// the wrap at the last column, the scroll at the bottom, the break, the one
// way out) are the portable code's, in runtime/console.cpp.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/failure_codes.h"

// Before anything else: standard input, output and error open (where one
// was closed, on the null device, so that no file opened later takes its
// number and receives what is written there), no core file, and no device
// failure put to the operator as a question.
void device_prepare_process();

// Opens the terminal and switches its modes; gives the screen's size (left
// as they are when the terminal does not say). With no terminal it says so
// on standard error and ends the process with status 1.
void device_start(int& columns, int& rows);

// Blanks every cell; the cursor to column 1, row 1.
void device_clear();
// The cursor to that cell, at once.
void device_move(int column, int row);
// `text`, within one row, at that cell: on the screen by the next flush.
void device_put(int column, int row, std::string_view text);
// From that cell to column 1 of the next row: after the last column, or a
// line end. `scroll`: the cursor is on the bottom row, and the screen moves
// up by one (the top row is lost, a blank row comes in at the bottom).
void device_line_end(int column, int row, bool scroll);
// Everything put since the last flush is on the screen, the cursor at that
// cell: 0, or the code of the write that failed.
FailureCode device_flush(int column, int row);

// A key's next byte, waiting up to `timeout_ms` (kWaitForever: without
// limit): 0 to 255, kTimedOut, or kKeyWithoutBytes for a key the system
// decoded itself (the console's function keys). A break that arrives
// meanwhile is acted on.
inline constexpr int kTimedOut = -1;
inline constexpr int kKeyWithoutBytes = -2;
int device_read_key_byte(int timeout_ms);

// What has been typed and not read yet, up to `size` bytes, without
// waiting: how many. A break that comes with it is only marked pending.
std::size_t device_take_typed(char* buffer, std::size_t size);

// The break, marked pending by the break key's signal or event.
void set_pending_break();
// The pending break, cleared: true when there was one.
bool take_pending_break();

// Discards the keys that wait unread: meant for this run, not for what
// reads the terminal next.
void device_discard_keys();

// Gives the terminal back as it was found: its modes, and no key of this
// run left for what reads it next (what is still arriving, a long paste's
// rest, is waited for until the terminal is quiet for a moment, a bounded
// time at most, and discarded).
void device_give_back();
// Every byte of `text` to standard output, or to standard error: false when
// it cannot take them.
bool device_write_out(std::string_view text);
bool device_write_err(std::string_view text);
// Ends the process with `status` (kTerminalGone: as the hang-up of a
// terminal that went away ends it).
inline constexpr int kTerminalGone = -1;
[[noreturn]] void device_exit(int status);
