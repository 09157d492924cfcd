// Every failure code the tool can give, what it means here and what to do:
// the text of `maldrek-convert --explain NNN`, and of the manual's and the
// README's lists of diagnostics, which carry the same entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct Diagnostic {
  std::uint16_t code;
  const char* meaning;
  const char* remedy;
};

// In numeric order.
std::span<const Diagnostic> diagnostics();

// The entry for `code`, or nullptr for a code the tool does not name (the
// operating system's own error number).
const Diagnostic* diagnostic_for(std::uint16_t code);

// What `maldrek-convert --explain CODE` says of `code`, as a report or as
// the exit status shows it: a named code's entry, the system's own error
// numbers with the system's text, the break's 255 and the 128 + N of a
// signal N. Empty for a number that neither ever shows (0, or one above
// 255).
std::string explanation_of(int code);
