// Runs the tool on a pseudo-terminal under strace, tracing (and, if asked,
// failing or interrupting) only the calls that touch the user files and
// their folder: "users.dat", "users091.dat" and the folder, by relative and
// absolute name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

struct TracedRun {
  int status = -1;        // as TerminalSession::wait_exit gives it
  std::string trace;      // strace's log (-y: descriptors with their paths)
  std::string report;     // what the tool wrote to standard output
  std::string row8;       // the options row at the end
  std::string output;     // everything the tool wrote to its terminal
  bool restored = false;  // the terminal's modes as they were before
  bool injected() const;  // a fault or signal was injected
  std::string injected_line() const;
};

// `inject` is strace's inject expression without "inject=" (empty: none).
// The tool answers '1' by type-ahead. Only the main thread is traced, unless
// `strace_options` holds "-f": then each line starts with its thread's id,
// and a call that another thread's call interrupts is split in two
// ("<unfinished ...>", then "<... NAME resumed>").
TracedRun run_traced(const ScratchFolder& folder, const std::string& inject,
                     const std::vector<std::string>& strace_options = {});

// Runs the tool once more, answering '1', and says whether the folder then
// holds exactly the conversion of `legacy` and no "users.dat".
::testing::AssertionResult second_run_completes(const ScratchFolder& folder, const Bytes& legacy);

// "users.dat" exactly as it was, or gone with "users091.dat" complete.
::testing::AssertionResult legacy_intact_or_conversion_complete(const ScratchFolder& folder, const Bytes& legacy);
