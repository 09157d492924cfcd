// The process's signals: the break (SIGINT) only marks itself pending; the
// ending signals restore the terminal first; the rest never end the process
// silently.
#pragma once

// Installed before the terminal is opened, so that no signal finds a raw
// terminal without a handler to restore it.
void install_signal_handlers();

bool break_pending();
void clear_pending_break();

// A descriptor that is readable while a break is pending, so that a wait for
// a key wakes at once.
int break_wake_fd();
