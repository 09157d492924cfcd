// The tool's command line. With no argument it runs the conversion's
// dialogue. --help (-h), --version (-V), --check and --explain CODE are
// answered on standard output without a terminal, and none of them touches
// a file; any other argument is refused, since quietly ignoring an option (a
// --dry-run that does not exist, say) would run the real conversion.
#pragma once

// Returns when there are no arguments; otherwise ends the process.
void answer_command_line(int argc, char** argv);
