// The tool's command line. With no argument it runs the conversion's
// dialogue. --help (-h), --version (-V) and --explain CODE are answered on
// standard output without a terminal; --check sets `checking`, and the run
// is rehearsed without a terminal (tool/preflight.h). None of them changes a
// file; any other argument is refused, since quietly ignoring an option (a
// --dry-run that does not exist, say) would run the real conversion.
#pragma once

// Returns when there are no arguments, or with `checking` set after
// --check; otherwise ends the process.
void answer_command_line(int argc, char** argv);
