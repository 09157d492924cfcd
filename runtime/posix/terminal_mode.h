// The terminal's modes while the tool runs, and their restoration.
#pragma once

// Whether a terminal of this type (TERM) takes the newer key-protocol
// sequences: the kitty keyboard flags, xterm's modifyOtherKeys, bracketed
// paste. The xterm family and the emulators that follow it do; the Linux
// console (which before Linux 5.1 prints what it does not parse), the VT
// terminals, dumb and unknown types get a VT102's sequences only.
bool takes_newer_key_modes(const char* term);

// Saves the terminal's settings and switches to the tool's modes: keys
// unechoed and unbuffered, bytes untranslated, no flow control, no output
// processing, Ctrl-\ as the interrupt character, no quit character (the
// operator's suspend character stays). Keys typed ahead are kept. With
// `newer_key_modes`, the key modes below are the tool's too. Returns false
// (errno set) when `tty_fd` is not a terminal.
bool enter_tool_mode(int tty_fd, bool newer_key_modes);

// After the process was continued: the terminal's settings are the tool's
// again. When someone else had the terminal meanwhile (a shell: its line
// discipline is no longer the tool's), what it left becomes what is
// restored at the end, and true is returned: the screen is then to be put
// back. Otherwise only what was changed meanwhile outside the tool's own
// modes (a control character, by stty from another terminal) is kept for
// the end; a continuation without a stop, or after a SIGSTOP that nobody
// used the terminal in, redraws nothing.
bool reenter_tool_mode();

// What the tool switches in the terminal itself, after its settings, where
// the terminal takes it: the kitty keyboard flags pushed as none (the
// terminal keeps the ones found, for the pop at the end), modifyOtherKeys
// off, and bracketed paste on, so that a paste is told from typing. It asks
// the terminal nothing: an answer that came late would reach the shell.
// Empty for a terminal without these modes.
const char* tool_key_modes();

// Discards the keys still waiting, puts back the key modes (the kitty flags
// popped, modifyOtherKeys to the terminal's own initial value, bracketed
// paste off: a shell switches it on itself for each line it reads) and the
// saved settings. Safe to call from a signal handler and more than once;
// does nothing before enter_tool_mode succeeded.
void restore_terminal_mode();
