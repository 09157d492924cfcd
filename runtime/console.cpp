// The console's rules, on every system: the cursor and its wrap and scroll,
// the checked writes, the keys through the decoder, the break acted on at
// the console's writes and key reads, and the one way out.
#include "runtime/console.h"

#include <chrono>
#include <string>

#include "runtime/console_device.h"
#include "runtime/key_decoder.h"
#include "runtime/pending_code.h"

namespace {

int g_columns = 80;
int g_rows = 25;
int g_column = 1;
int g_row = 1;
KeyDecoder g_keys;                       // keeps a sequence's state from one byte to the next
bool g_silent = false;                   // no terminal: a rehearsal of the run
void (*g_finish)(int status) = nullptr;  // what a rehearsal ends with

// Only an answer the operator typed answers: a key typed by a person comes
// by itself, while a paste, an echo or a line of text comes as a run of
// bytes at once. The bytes of one burst are those that come together: each
// within kBurstGapMs of the one before (everything queued before the
// question is one burst). A '1' or '2' in a burst answers only when no line
// end is in that burst and no character is next to it; it is held until the
// burst ends to see what follows.
constexpr int kBurstGapMs = 50;
using Clock = std::chrono::steady_clock;
Clock::time_point g_last_byte_at{};  // long ago: the first byte starts a burst
bool g_burst_is_text = false;        // a line end came in this burst
bool g_after_character = false;      // the key before was a character, in this burst
int g_held = kNoKey;                 // an answer waiting for its burst to end

// To column 1 of the next row; below the last row the screen scrolls.
void new_row() {
  const bool scroll = g_row == g_rows;
  device_line_end(g_column, g_row, scroll);
  g_column = 1;
  if (!scroll) ++g_row;
}

// The text at the cursor, a row's part at a time: after a character in the
// last column the cursor goes at once to the next row.
FailureCode write_laid_out(std::string_view text) {
  if (g_silent) return kNoFailure;
  while (!text.empty()) {
    const std::size_t room = static_cast<std::size_t>(g_columns) - static_cast<std::size_t>(g_column) + 1;
    const std::size_t n = text.size() < room ? text.size() : room;
    device_put(g_column, g_row, text.substr(0, n));
    g_column += static_cast<int>(n);
    text.remove_prefix(n);
    if (g_column > g_columns) new_row();
  }
  return device_flush(g_column, g_row);
}

void act_on_pending_break() {
  if (break_pending()) end_process(kBreakStatus);
}

// What was typed since the last look, read so that the terminal never stops
// taking input (a held key or a paste would otherwise fill its queue and
// stop the break key with it), and dropped but for the break reported as a
// key.
void take_typed_keys() {
  char bytes[4096];
  for (std::size_t n; (n = device_take_typed(bytes, sizeof bytes)) > 0;) {
    for (std::size_t k = 0; k < n; ++k) {
      if (g_keys.feed(static_cast<unsigned char>(bytes[k])) == kBreakKey) set_pending_break();
    }
    if (n < sizeof bytes) return;
  }
}

// A checked write: its failure pending, or the break acted on.
void written(FailureCode code) {
  if (code != kNoFailure) return set_pending_code(code);
  act_on_pending_break();
}

}  // namespace

void prepare_process() { device_prepare_process(); }

void start_console() { device_start(g_columns, g_rows); }

void start_without_console(void (*finish)(int status)) {
  g_silent = true;
  g_finish = finish;
}

void clear_screen() {
  if (g_silent) return;
  device_clear();
  g_column = 1;
  g_row = 1;
}

void move_cursor(int column, int row) {
  if (g_silent || column < 1 || column > g_columns || row < 1 || row > g_rows) return;
  g_column = column;
  g_row = row;
  device_move(column, row);
}

void put_text(std::string_view text) { written(write_laid_out(text)); }

void put_progress(std::size_t marks) {
  if (marks == 0) return;
  const FailureCode code = write_laid_out(std::string(marks, '.'));
  if (code != kNoFailure) set_pending_code(code);
}

void act_on_break_at_mark() {
  if (g_silent) return;
  take_typed_keys();
  if (!break_pending()) return;
  // The mark shows whatever happens to the terminal: the break ends the run
  // here either way.
  write_laid_out(".");
  act_on_pending_break();
}

void end_line() {
  if (g_silent) return;
  new_row();
  written(device_flush(g_column, g_row));
}

namespace {

// At most a minute: all that the waits here ask.
int ms_since_last_byte() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_last_byte_at).count();
  return ms < 60000 ? static_cast<int>(ms) : 60000;
}

bool is_answer(int key) { return key == '1' || key == '2'; }
bool is_line_end(int key) { return key == '\r' || key == '\n'; }
bool is_character(int key) { return key >= 0x20 && key != 0x7F; }

// A decoded key as the answer loop gets it: a '1' or '2' that is text is no
// answer (a key with no character); one that may be an answer is held.
int as_typed(int key) {
  if (is_line_end(key)) {
    g_burst_is_text = true;
    g_held = kNoKey;
    g_after_character = false;
    return key;
  }
  if (!is_character(key)) {
    g_after_character = false;
    return key;
  }
  // A character next to a held answer makes both text.
  const bool alone = !g_burst_is_text && !g_after_character && g_held == kNoKey;
  g_held = kNoKey;
  g_after_character = true;
  if (!is_answer(key)) return key;
  if (alone) g_held = key;
  return kNoCharacter;
}

}  // namespace

int get_key() {
  for (;;) {
    const int decoder_wait = g_keys.wait_ms();
    int timeout = decoder_wait;
    if (g_held != kNoKey) {
      const int left = kBurstGapMs - ms_since_last_byte();
      timeout = decoder_wait == kWaitForever || left < decoder_wait ? (left > 0 ? left : 0) : decoder_wait;
    }
    const int b = device_read_key_byte(timeout);
    int key = kNoKey;
    if (b == kTimedOut) {
      if (g_held != kNoKey && ms_since_last_byte() >= kBurstGapMs) {
        key = g_held;  // its burst is over, and nothing came next to it
        g_held = kNoKey;
      } else if (decoder_wait != kWaitForever && ms_since_last_byte() >= decoder_wait) {
        key = g_keys.time_out();
      }
    } else {
      if (ms_since_last_byte() > kBurstGapMs) {
        g_burst_is_text = false;
        g_after_character = false;
      }
      g_last_byte_at = Clock::now();
      if (b == kKeyWithoutBytes) {
        // A key the system decoded itself is a key of its own between
        // sequences, and nothing inside one.
        if (g_keys.wait_ms() == kWaitForever) key = kNoCharacter;
      } else {
        key = g_keys.feed(static_cast<unsigned char>(b));
      }
      if (key != kNoKey && key != kBreakKey) key = as_typed(key);
    }
    if (key == kNoKey) continue;
    if (key == kBreakKey) set_pending_break();
    act_on_pending_break();
    return key;
  }
}

void end_process(int status, std::string_view report) {
  if (g_finish != nullptr) {
    void (*finish)(int) = g_finish;
    g_finish = nullptr;
    finish(status);
  }
  // A break still pending takes the place of the report, and of the status.
  if (take_pending_break()) {
    device_discard_keys();
    // "^C" stands at the cursor whatever happens to the terminal.
    write_laid_out("^C");
    new_row();
    device_flush(g_column, g_row);
    status = kBreakStatus;
    report = {};
  }
  device_give_back();
  // Standard output by a plain write: the report goes wherever standard
  // output goes, and one that cannot be written still leaves its status.
  if (!report.empty()) device_write_out(report);
  device_exit(status);
}

void end_with_answer(int status, std::string_view answer) {
  if (!device_write_out(answer)) {
    device_write_err("maldrek-convert: standard output cannot take the answer\n");
    status = 1;
  }
  end_process(status);
}

void end_with_complaint(int status, std::string_view complaint) {
  device_write_err(complaint);
  end_process(status);
}
