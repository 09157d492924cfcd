// The console: the terminal device itself, independent of standard input and
// output. Positions are counted from 1; column 1, row 1 is the top left cell.
#pragma once

#include <cstddef>
#include <string_view>

// Installs the signal handlers, opens the terminal, switches its modes and
// reads its size. With no terminal it says so on standard error and ends the
// process with status 1, before any file is touched.
void start_console();

void clear_screen();
// A position outside the screen leaves the cursor where it is.
void move_cursor(int column, int row);
// Checked operations: a failed write leaves its code pending.
void put_text(std::string_view text);
void end_line();
// `marks` progress marks in one write, wrapped like put_text. Checked, like
// put_text, but a pending break is left for the caller's next test: a batch's
// marks stand for records already written, and the break belongs at the mark
// of the next record.
void put_progress(std::size_t marks);
// The character of the next key; 0 for a key that produces none (function,
// cursor and Alt keys).
int get_key();

// Acts on a pending break ("^C", status 255); returns when there is none.
void act_on_pending_break();

// Ends the process with `status` after the last test for a break, with the
// terminal's settings restored.
[[noreturn]] void end_process(int status);
