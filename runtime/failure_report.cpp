/*
 * Builds the one-line failure report, hashing the base name of the failing call's source file into
 * a four-digit number.
 */
#include "runtime/failure_report.h"

#include <cstdio>
#include <cstring>

namespace {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

std::uint16_t source_file_number(const char* path) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = base_name(path); *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  // Folds the high half into the low, so all 32 hash bits count.
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

std::string failure_report_text(std::uint16_t code, CallSite where) {
  char text[64];
  std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", code & 0xFFu,
                static_cast<unsigned>(source_file_number(where.file)), static_cast<unsigned>(where.line & 0xFFFFu));
  return text;
}
