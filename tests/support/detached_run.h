// Runs the tool with no terminal at all (a new session, standard input from
// /dev/null), as cron or a script would, and collects what it says.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

struct DetachedRun {
  int status = -1;  // -1: it did not end within 20 s and was killed
  std::string out;  // standard output
  std::string err;  // standard error
};

DetachedRun run_detached(const ScratchFolder& folder, const std::vector<std::string>& arguments = {});
