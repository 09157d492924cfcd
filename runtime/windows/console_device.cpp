// The console's terminal on Windows: the console itself (CONIN$ and
// CONOUT$), whatever standard input and output are, written cell by cell
// with the console API so that the wrap at the last column and the scroll at
// the bottom are the console model's own (runtime/console.cpp), the same
// screens as on a Linux terminal; keys read as the bytes a terminal sends.
#include "runtime/console_device.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/console.h"
#include "runtime/key_decoder.h"
#include "runtime/os_error.h"

namespace {

constexpr int kNoConsoleStatus = 1;

HANDLE g_in = INVALID_HANDLE_VALUE;
HANDLE g_out = INVALID_HANDLE_VALUE;
HANDLE g_break_event = nullptr;  // set with the pending break: wakes a wait for a key
volatile LONG g_break_pending = 0;
DWORD g_saved_in_mode = 0;
DWORD g_saved_out_mode = 0;
volatile LONG g_modes_changed = 0;

// The window at the start: positions are relative to it.
SHORT g_left = 0;
SHORT g_top = 0;
int g_columns = 80;
int g_rows = 25;
WORD g_attributes = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

// Keys are read as a terminal's bytes, for the same decoder as there: a
// console fed by a terminal (wine's, a remote session's) passes a function
// key's sequence on as Escape and characters, or as Alt with the sequence's
// next byte and characters, whose '1' must not answer. The bytes of a key
// read but not yet decoded wait here.
std::string g_key_bytes;
std::size_t g_key_bytes_used = 0;

COORD cell(int column, int row) {
  return COORD{static_cast<SHORT>(g_left + column - 1), static_cast<SHORT>(g_top + row - 1)};
}

// The first failure of a console call since the last flush.
FailureCode g_write_failure = kNoFailure;

void note_failure(BOOL ok) {
  if (ok == 0 && g_write_failure == kNoFailure)
    g_write_failure = code_for_os_error(::GetLastError(), IoKind::kTerminal);
}

void place_cursor(int column, int row) { note_failure(::SetConsoleCursorPosition(g_out, cell(column, row))); }

void restore_modes() {
  if (::InterlockedExchange(&g_modes_changed, 0) == 0) return;
  ::SetConsoleMode(g_in, g_saved_in_mode);
  ::SetConsoleMode(g_out, g_saved_out_mode);
}

bool blank_cells(int column, int row, int count) {
  DWORD done = 0;
  const auto n = static_cast<DWORD>(count);
  return ::FillConsoleOutputCharacterA(g_out, ' ', n, cell(column, row), &done) != 0 &&
         ::FillConsoleOutputAttribute(g_out, g_attributes, n, cell(column, row), &done) != 0;
}

// Ctrl-Break, and Ctrl-C where the console does not read it as a key, only
// mark the break pending and wake a wait for a key; closing the console
// window, a logoff or a shutdown end the process with its modes restored.
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_BREAK_EVENT || event == CTRL_C_EVENT) {
    ::InterlockedExchange(&g_break_pending, 1);
    ::SetEvent(g_break_event);
    return TRUE;
  }
  restore_modes();
  return FALSE;
}

// Alt held with the key (AltGr, which is right Alt with left Ctrl, writes
// characters and does not count).
bool with_alt(const KEY_EVENT_RECORD& key) {
  const DWORD state = key.dwControlKeyState;
  const bool alt_gr = (state & RIGHT_ALT_PRESSED) != 0 && (state & LEFT_CTRL_PRESSED) != 0;
  return (state & LEFT_ALT_PRESSED) != 0 || ((state & RIGHT_ALT_PRESSED) != 0 && !alt_gr);
}

// A character as UTF-8, as a terminal sends it; half of a surrogate pair,
// no character of its own, as U+FFFD.
void append_utf8(std::string& bytes, wchar_t c) {
  const auto u = static_cast<unsigned>(c);
  if (u < 0x80) {
    bytes += static_cast<char>(u);
  } else if (u < 0x800) {
    bytes += static_cast<char>(0xC0 | (u >> 6));
    bytes += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    const unsigned v = u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u;
    bytes += static_cast<char>(0xE0 | (v >> 12));
    bytes += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// The bytes a terminal sends for a key press: its character, after ESC with
// Alt, as often as it repeats. Escape is ESC whatever character the console
// gives it (wine's gives none); keys with no character (function, cursor and
// modifier keys, which the console has decoded itself) send nothing.
std::string bytes_of(const KEY_EVENT_RECORD& key) {
  const wchar_t c = key.wVirtualKeyCode == VK_ESCAPE ? L'\x1b' : key.uChar.UnicodeChar;
  std::string one;
  if (c == 0) return one;
  if (with_alt(key)) one += '\x1b';
  append_utf8(one, c);
  std::string bytes;
  for (int n = key.wRepeatCount > 1 ? key.wRepeatCount : 1; n > 0; --n) bytes += one;
  return bytes;
}

// When the console last had input for the tool: the end waits for what is
// still arriving only when something was.
ULONGLONG g_last_input = 0;

enum class KeyRead { kBytes, kNoBytes, kTimedOut };

// Waits up to `wait_ms` (kWaitForever: with no end) for a key press and
// keeps its bytes: kNoBytes for a key that has none, kTimedOut when the
// wait ran out first. The break wakes it and is acted on here.
KeyRead read_key_bytes(int wait_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  for (;;) {
    if (break_pending()) end_process(kBreakStatus);
    DWORD timeout = INFINITE;
    if (wait_ms != kWaitForever) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return KeyRead::kTimedOut;
      timeout = static_cast<DWORD>(deadline - now);
    }
    const HANDLE waits[2] = {g_in, g_break_event};
    const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, timeout);
    if (woken == WAIT_TIMEOUT) return KeyRead::kTimedOut;
    if (woken == WAIT_OBJECT_0 + 1) continue;  // the break
    INPUT_RECORD record{};
    DWORD read = 0;
    if (woken != WAIT_OBJECT_0 || ::ReadConsoleInputW(g_in, &record, 1, &read) == 0) end_process(kNoConsoleStatus);
    if (read == 0 || record.EventType != KEY_EVENT || record.Event.KeyEvent.bKeyDown == 0) continue;
    g_last_input = ::GetTickCount64();
    g_key_bytes = bytes_of(record.Event.KeyEvent);
    g_key_bytes_used = 0;
    return g_key_bytes.empty() ? KeyRead::kNoBytes : KeyRead::kBytes;
  }
}

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

}  // namespace

bool break_pending() { return g_break_pending != 0; }

void set_pending_break() { ::InterlockedExchange(&g_break_pending, 1); }

bool take_pending_break() { return ::InterlockedExchange(&g_break_pending, 0) != 0; }

// A drive that is not ready fails the call at once, never asking the
// operator; the standard handles need nothing: a missing one is no handle
// any file takes.
void device_prepare_process() { ::SetErrorMode(SEM_FAILCRITICALERRORS); }

void device_start(int& columns, int& rows) {
  g_break_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  g_in = open_console(L"CONIN$");
  g_out = open_console(L"CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (g_in == INVALID_HANDLE_VALUE || g_out == INVALID_HANDLE_VALUE || ::GetConsoleMode(g_in, &g_saved_in_mode) == 0 ||
      ::GetConsoleMode(g_out, &g_saved_out_mode) == 0 || ::GetConsoleScreenBufferInfo(g_out, &info) == 0) {
    std::fprintf(stderr, "maldrek-convert: no console to talk to (error %lu); run it in a console window\n",
                 ::GetLastError());
    end_process(kNoConsoleStatus);
  }
  g_left = info.srWindow.Left;
  g_top = info.srWindow.Top;
  g_columns = info.srWindow.Right - info.srWindow.Left + 1;
  g_rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  columns = g_columns;
  rows = g_rows;
  g_attributes = info.wAttributes;
  ::InterlockedExchange(&g_modes_changed, 1);
  // Keys unechoed and one at a time; Ctrl-C an ordinary key (code 3), the
  // break Ctrl-Break; no quick-edit selection. The console wraps nothing
  // itself: the console model does.
  ::SetConsoleMode(g_in, ENABLE_EXTENDED_FLAGS);
  ::SetConsoleMode(g_out, g_saved_out_mode & ~static_cast<DWORD>(ENABLE_WRAP_AT_EOL_OUTPUT));
  // Keys typed before now are kept: the look makes the console take them
  // into its input unechoed.
  INPUT_RECORD ahead{};
  DWORD seen = 0;
  ::PeekConsoleInputW(g_in, &ahead, 1, &seen);
}

// A failing call is reported by the next flush, as every write is.
const char* break_key_name() { return "Ctrl-Break"; }

void device_clear() {
  for (int row = 1; row <= g_rows; ++row) note_failure(blank_cells(1, row, g_columns) ? TRUE : FALSE);
  place_cursor(1, 1);
}

void device_move(int column, int row) { place_cursor(column, row); }

void device_put(int column, int row, std::string_view text) {
  DWORD done = 0;
  const auto n = static_cast<DWORD>(text.size());
  note_failure(::WriteConsoleOutputCharacterA(g_out, text.data(), n, cell(column, row), &done));
  note_failure(::FillConsoleOutputAttribute(g_out, g_attributes, n, cell(column, row), &done));
}

// Below the last row the whole window scrolls up by one: the top row is
// lost, a blank row comes in at the bottom, the cursor stays on it. The rows
// below the top one move onto it, inside the window: a destination above
// the window (or the buffer) is refused by some consoles (wine's).
void device_line_end(int, int, bool scroll) {
  if (!scroll) return;
  const auto right = static_cast<SHORT>(g_left + g_columns - 1);
  const auto bottom = static_cast<SHORT>(g_top + g_rows - 1);
  const SMALL_RECT window{g_left, g_top, right, bottom};
  if (g_rows < 2) {
    note_failure(blank_cells(1, 1, g_columns) ? TRUE : FALSE);
    return;
  }
  const SMALL_RECT below_top{g_left, static_cast<SHORT>(g_top + 1), right, bottom};
  CHAR_INFO fill{};
  fill.Char.AsciiChar = ' ';
  fill.Attributes = g_attributes;
  note_failure(::ScrollConsoleScreenBufferA(g_out, &below_top, &window, COORD{g_left, g_top}, &fill));
}

FailureCode device_flush(int column, int row) {
  place_cursor(column, row);
  const FailureCode code = g_write_failure;
  g_write_failure = kNoFailure;
  return code;
}

int device_read_key_byte(int timeout_ms) {
  if (g_key_bytes_used >= g_key_bytes.size()) {
    const KeyRead read = read_key_bytes(timeout_ms);
    if (read == KeyRead::kTimedOut) return kTimedOut;
    if (read == KeyRead::kNoBytes) return kKeyWithoutBytes;
  }
  return static_cast<unsigned char>(g_key_bytes[g_key_bytes_used++]);
}

std::size_t device_take_typed(char* buffer, std::size_t size) {
  std::size_t taken = 0;
  DWORD waiting = 0;
  while (taken < size && g_in != INVALID_HANDLE_VALUE && ::GetNumberOfConsoleInputEvents(g_in, &waiting) != 0 &&
         waiting > 0) {
    if (g_key_bytes_used >= g_key_bytes.size()) {
      INPUT_RECORD record{};
      DWORD read = 0;
      if (::ReadConsoleInputW(g_in, &record, 1, &read) == 0 || read == 0) break;
      if (record.EventType != KEY_EVENT || record.Event.KeyEvent.bKeyDown == 0) continue;
      g_last_input = ::GetTickCount64();
      g_key_bytes = bytes_of(record.Event.KeyEvent);
      g_key_bytes_used = 0;
    }
    while (taken < size && g_key_bytes_used < g_key_bytes.size()) buffer[taken++] = g_key_bytes[g_key_bytes_used++];
  }
  return taken;
}

void device_discard_keys() {
  if (g_in != INVALID_HANDLE_VALUE) ::FlushConsoleInputBuffer(g_in);
}

// Keys left over were meant for this run, not for what reads the console
// next; a long paste still arriving (the last key came within a burst's
// gap) is waited for until the console has been quiet for a moment, a few
// seconds at most, and dropped too. When nothing is arriving, nothing is
// waited for.
void device_give_back() {
  constexpr ULONGLONG kArrivingMs = 50;
  constexpr DWORD kQuietMs = 100;
  constexpr ULONGLONG kAtMostMs = 3000;
  const ULONGLONG started = ::GetTickCount64();
  const bool arriving = g_last_input != 0 && started - g_last_input < kArrivingMs;
  device_discard_keys();
  for (DWORD wait = arriving ? kQuietMs : 0; g_in != INVALID_HANDLE_VALUE && ::GetTickCount64() - started < kAtMostMs;
       wait = kQuietMs) {
    if (::WaitForSingleObject(g_in, wait) != WAIT_OBJECT_0) break;
    device_discard_keys();
  }
  restore_modes();
}

namespace {

// Calls `write(data, count, &written)` until all of `text` has gone, or
// one call fails or moves nothing.
template <typename Char, typename Write>
bool write_whole(std::basic_string_view<Char> text, Write write) {
  while (!text.empty()) {
    DWORD written = 0;
    if (write(text.data(), static_cast<DWORD>(text.size()), &written) == 0 || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

// The tool's text is UTF-8 (names of folders and accounts included). A
// console is given it as characters, which it shows whatever its code page;
// a file or a pipe gets the bytes by WriteFile, byte for byte (the C
// runtime's text mode would double a CR).
bool write_all(DWORD which, std::string_view text) {
  const HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return text.empty();
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode) == 0) {
    return write_whole(text, [out](const char* data, DWORD count, DWORD* written) {
      return ::WriteFile(out, data, count, written, nullptr);
    });
  }
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return write_whole(std::wstring_view(wide), [out](const wchar_t* data, DWORD count, DWORD* written) {
    return ::WriteConsoleW(out, data, count, written, nullptr);
  });
}

}  // namespace

bool device_write_out(std::string_view text) { return write_all(STD_OUTPUT_HANDLE, text); }

bool device_write_err(std::string_view text) { return write_all(STD_ERROR_HANDLE, text); }

namespace {

// Started by a double-click, the tool is its console's only process and the
// window would close with it, taking "Done" or the report along unread: it
// stays until a key is pressed, and says so. Not after the break, which the
// operator pressed to end it.
void keep_window_until_a_key(int status) {
  if (g_in == INVALID_HANDLE_VALUE || status == kBreakStatus || status == kNoConsoleStatus) return;
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  // On a row of its own, whatever stands on the one the cursor is on.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const bool row_begun =
      ::GetConsoleScreenBufferInfo(g_out, &info) != 0 && info.dwCursorPosition.X != info.srWindow.Left;
  const std::string_view prompt =
      row_begun ? "\r\nPress a key to close this window." : "Press a key to close this window.";
  DWORD written = 0;
  ::WriteFile(g_out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  for (;;) {
    const HANDLE waits[2] = {g_in, g_break_event};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    INPUT_RECORD record{};
    DWORD read = 0;
    if (::ReadConsoleInputW(g_in, &record, 1, &read) == 0) return;
    if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0) return;
  }
}

}  // namespace

void device_exit(int status) {
  keep_window_until_a_key(status);
  std::fflush(stderr);
  ::ExitProcess(static_cast<UINT>(status));
}
