// Every failure code the tool can give, what it means here and what to do:
// the text of `maldrek-convert --explain NNN`, and of the manual's and the
// README's lists of diagnostics, which carry the same entries.
#pragma once

#include <cstdint>
#include <span>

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
