// The conversion run, and the rerun's comparison that it and --check share.
#pragma once

#include "runtime/record_file.h"

// Every record of "users.dat" (the open legacy handle) into a new
// "users091.dat", one mark per record, then "users.dat" deleted; returns
// after "Done". A failure ends the process with its report.
void run_conversion();

// Whether `existing` ("users091.dat") holds nothing but the start of what
// converting `legacy` writes, perhaps with a torn last record and zero bytes
// after it: what a failed, killed or power-cut run leaves. Anything else is
// data this conversion did not write (the product's, or the conversion of
// another "users.dat"), which a run must refuse to remove. Reads both files
// from their first record, checked.
bool holds_only_the_conversion_of(RecordFile& existing, RecordFile& legacy);
