// The process's signals: the break (SIGINT) only marks itself pending; the
// ending signals restore the terminal first; a stop (SIGTSTP) gives the
// operator's terminal back and stops, and the continuation marks itself for
// the console to take the terminal again; the rest never end the process
// silently.
#pragma once

#include "runtime/console.h"
#include "runtime/console_device.h"

// Installed before the terminal is opened, so that no signal finds a raw
// terminal without a handler to restore it.
void install_signal_handlers();

// break_pending(), set_pending_break() and take_pending_break() are the
// console's (runtime/console.h, runtime/console_device.h): the break key
// reported as a key (the kitty protocol, modifyOtherKeys) is the same as the
// break signal.

// Ends the process as `sig` would, its handler set aside.
[[noreturn]] void end_as_signal(int sig);

// True once after the process was continued (SIGCONT) since the last call.
bool take_continued();

// A descriptor that is readable while a break or a continuation is pending,
// so that a wait for a key wakes at once.
int break_wake_fd();
