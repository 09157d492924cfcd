// The terminal's modes while the tool runs, and their restoration.
#pragma once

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

// Discards the keys still waiting, switches bracketed paste off and puts the
// saved settings back. Safe to call from a signal handler and more than once;
// does nothing before enter_tool_mode succeeded.
void restore_terminal_mode();
