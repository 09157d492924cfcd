// The failure report's text:
//
//   Runtime error 101 at 2F1C:0045.
//
// The code's low 8 bits as three digits, then the place of the failing call:
// a number for its source file and its line, both in hexadecimal.
#pragma once

#include <cstdint>
#include <string>

// Where a call stands in the tool's source. As a default argument,
// CallSite::current() gives the place of the call that omitted it. (What
// std::source_location does; this one also parses with clang 14, which
// clang-tidy uses here.)
struct CallSite {
  const char* file;
  unsigned line;
  static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

// The number that stands for a source file in a report: a hash of its base
// name, so it does not depend on where the source tree lies.
std::uint16_t source_file_number(const char* path);

std::string failure_report_text(std::uint16_t code, CallSite where);
