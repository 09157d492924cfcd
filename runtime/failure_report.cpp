#include "runtime/failure_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/console.h"
#include "runtime/pending_code.h"
#include "runtime/terminal_mode.h"

namespace {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Standard output by a plain write: the report goes wherever standard output
// goes. A report that cannot be written still leaves the code as the status.
void write_to_standard_output(const std::string& text) {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint16_t source_file_number(const char* path) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = base_name(path); *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

std::string failure_report_text(std::uint16_t code, CallSite where) {
  char text[64];
  std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", code & 0xFFu,
                static_cast<unsigned>(source_file_number(where.file)), static_cast<unsigned>(where.line & 0xFFFFu));
  return text;
}

void check_io(CallSite where) {
  const std::uint16_t code = pending_code();
  if (code == 0) return;
  act_on_pending_break();  // a pending break takes the report's place
  restore_terminal_mode();
  write_to_standard_output(failure_report_text(code, where));
  std::exit(code & 0xFF);
}
