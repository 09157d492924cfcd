// The terminal's modes while the tool runs, and their restoration.
#pragma once

#include <cstddef>

// Saves the terminal's settings and switches to the tool's modes: keys
// unechoed and unbuffered, bytes untranslated, no flow control, no output
// processing, Ctrl-\ as the interrupt character, no quit character (the
// operator's suspend character stays). Keys typed ahead are kept. Returns
// false (errno set) when `tty_fd` is not a terminal.
bool enter_tool_mode(int tty_fd);

// After the process was continued: the settings the shell left become the
// ones to restore, unless they are the tool's own, and the tool's modes are
// switched on again. True when the terminal had been someone else's
// meanwhile (its settings were not the tool's): its screen is then to be put
// back; a continuation without a stop, or after a SIGSTOP that nobody used
// the terminal in, changed nothing.
bool reenter_tool_mode();

// What the tool switches in the terminal itself, after its settings: the
// question whether it marks pastes (its reply is read with the keys, see
// note_terminal_input), the kitty keyboard flags pushed as none (the
// terminal keeps the ones found, for the pop at the end), modifyOtherKeys
// off, and bracketed paste on, so that a paste is told from typing.
inline constexpr char kToolKeyModes[] = "\x1b[?2004$p\x1b[>0u\x1b[>4;0m\x1b[?2004h";

// Bytes read from the terminal, seen for its reply about pastes
// (CSI ? 2004 ; Ps $ y): paste marking goes back on at the end only where
// it was on before.
void note_terminal_input(const char* bytes, std::size_t count);

// Discards the keys still waiting, puts back the key modes (the kitty flags
// popped, modifyOtherKeys to the terminal's own initial value, paste marking
// as the terminal said it was, or off) and the saved settings. Safe to call from a signal handler and more than once;
// does nothing before enter_tool_mode succeeded.
void restore_terminal_mode();
