// The console: the terminal itself, independent of standard input and
// output. Positions are counted from 1; column 1, row 1 is the top left cell.
//
// The console is also the process's only way out: end_process is the one
// place where a run ends, whichever way it ends.
#pragma once

#include <cstddef>
#include <string_view>

// First of all, whatever the command line asks: standard input, output and
// error are open (a closed one on the null device), so that no file the
// tool opens takes their place and receives a report or an answer.
void prepare_process();

// Prepares the process and opens the terminal, switches its modes and reads
// its size. With no terminal it says so on standard error and ends the
// process with status 1, before any file is touched.
void start_console();

// Instead of start_console, for a rehearsal of the run (maldrek-convert
// --check): no terminal is opened, nothing is shown and no key is read. The
// process's ending, whichever way it comes, first calls `finish` with the
// status the run would end with (a failure's code, 0 otherwise), which ends
// the process itself.
void start_without_console(void (*finish)(int status));

void clear_screen();
// A position outside the screen leaves the cursor where it is.
void move_cursor(int column, int row);
// Checked operations: a failed write leaves its code pending.
void put_text(std::string_view text);
void end_line();
// `marks` progress marks in one write, wrapped like put_text. Checked, like
// put_text, but a pending break is left for act_on_break_at_mark: a batch's
// marks stand for records already written, and the break belongs at the mark
// of the next record.
void put_progress(std::size_t marks);
// Reads and drops what was typed since the last call (so that the terminal
// keeps taking input, the break key with it); then, with a break pending,
// shows the mark of the next record and acts on the break there, before that
// record is read. Returns when there is none.
void act_on_break_at_mark();
// Whether the break key has been pressed and not yet acted on. Cheap enough
// to test at every record's mark.
bool break_pending();
// The character of the next key; 0 for a key that produces none (function,
// cursor and Alt keys).
int get_key();

// Ends the process: tests for a pending break (which then ends it with "^C"
// and status 255 instead), restores the terminal, writes `report` to
// standard output if there is one, and exits with `status`. A report that
// standard output cannot take still leaves its status.
[[noreturn]] void end_process(int status, std::string_view report = {});

// Ends the process with the command line's answer on standard output and
// `status`; an answer that standard output cannot take is no answer: then
// status 1, and a line on standard error.
[[noreturn]] void end_with_answer(int status, std::string_view answer);
// Ends the process with `complaint` on standard error and `status`.
[[noreturn]] void end_with_complaint(int status, std::string_view complaint);

// The break key as this system's keyboard names it.
const char* break_key_name();
