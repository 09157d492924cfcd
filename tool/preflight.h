// maldrek-convert --check: what a run in this folder would do and whether it
// can, a line each, for operators and upgrade scripts. Needs no terminal,
// opens nothing for writing and takes no lock. Ends the process: status 0
// when a run would convert or find nothing to do, otherwise the code that
// the run would end with.
#pragma once

[[noreturn]] void run_preflight_check();
