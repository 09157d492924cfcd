// What the tool should leave behind, worked out independently of its run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

// "users091.dat" as converting `legacy` record by record must make it,
// worked out from the two layouts' byte offsets.
Bytes converted(const Bytes& legacy);

// `actual` and `expected` are files of `record_size` records (440 or 842)
// and hold the same bytes; otherwise says where they first differ: the byte
// offset, the record number and the field.
::testing::AssertionResult same_records(const Bytes& actual, const Bytes& expected, std::size_t record_size);

// The rows (from column 1 of `first_row`) that a text written from column 1
// of that row occupies on a screen `columns` wide, wrapped at the last column.
std::vector<std::string> wrapped(const std::string& text, int columns);

// The progress line of a run over `records` records.
std::string progress_line(std::size_t records);

// True when `text` is "Runtime error DDD at HHHH:HHHH." for the three digits
// `code` (no line end), HHHH being upper-case hexadecimal digits.
bool is_failure_report(const std::string& text, const std::string& code);

// The same report as standard output receives it, with its CR LF.
bool is_failure_report_line(const std::string& text, const std::string& code);

// is_failure_report_line, saying what was written instead.
::testing::AssertionResult reports(const std::string& text, const std::string& code);
