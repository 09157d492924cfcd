// maldrek-convert --check: what a run in this folder would do and whether it
// can, a line each, for operators and upgrade scripts. The run itself is
// rehearsed, through the same steps and the same opens, lock, lease and
// rules, and with every change turned into the question whether the system
// would allow it: nothing is changed and no terminal is needed. The process
// ends with status 0 when a run would convert or find nothing to do,
// otherwise with the code that the run would end with.
#pragma once

// Says which folder and what stands in it, and turns the run that follows
// into its rehearsal, whose ending says the outcome.
void begin_check();
