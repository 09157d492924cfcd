#include "runtime/failure_report.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/os_error.h"
#include "tests/support/expectations.h"

namespace {

TEST(FailureReport, ReadsRuntimeErrorThreeDigitsAndAPlace) {
  const auto here = CallSite::current();
  const struct {
    std::uint16_t code;
    const char* digits;
  } cases[] = {{101, "101"}, {2, "002"}, {13, "013"}, {160, "160"}, {0x1FF, "255"}};
  for (const auto& c : cases) {
    const std::string text = failure_report_text(c.code, here);
    EXPECT_TRUE(is_failure_report_line(text, c.digits)) << text;
  }
}

// The place is the file's number and the line, in upper-case hexadecimal;
// the number comes from the base name alone, so that a report reads the
// same wherever the tree was built.
TEST(FailureReport, ThePlaceIsTheSourceFilesNumberAndTheLine) {
  EXPECT_EQ(failure_report_text(16, CallSite{"/build/a/tool/conversion_run.cpp", 0x4D}),
            "Runtime error 016 at 3BFC:004D.\r\n");
  EXPECT_EQ(failure_report_text(101, CallSite{"conversion_run.cpp", 0xABC}), "Runtime error 101 at 3BFC:0ABC.\r\n");
  EXPECT_NE(source_file_number("conversion_run.cpp"), source_file_number("main.cpp"));
  // The README's table of source file numbers, by which operators' reports are read.
  EXPECT_EQ(source_file_number("tool/main.cpp"), 0xAF93);
  EXPECT_EQ(source_file_number("tool/conversion_run.cpp"), 0x3BFC);
}

// One set of codes: each system's errors take the codes Linux gives the
// same failures, the device failures their range, a full disk on a write is a
// short write; an error with no code of its own, or whose number would read
// as a code of the tool's own, a success or the break, is 254.
#if defined(_WIN32)
TEST(FailureCodes, Win32ErrorsMapToTheToolsCodes) {
  const struct {
    unsigned long err;
    IoKind kind;
    std::uint16_t code;
  } cases[] = {
      {19, IoKind::kOther, 150},    {21, IoKind::kRead, 152},    {29, IoKind::kWrite, 160},
      {30, IoKind::kRead, 161},     {31, IoKind::kOther, 162},   {39, IoKind::kWrite, 101},
      {112, IoKind::kWrite, 101},   {112, IoKind::kOther, 28},   {38, IoKind::kRead, 100},
      {5, IoKind::kOther, 13},      {2, IoKind::kOther, 2},      {3, IoKind::kOther, 2},
      {32, IoKind::kOther, 26},     {80, IoKind::kOther, 17},    {87, IoKind::kOther, 22},
      {1295, IoKind::kWrite, 101},  {4352, IoKind::kOther, 254}, {256, IoKind::kOther, 254},
      {0xFFFF, IoKind::kRead, 254},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_for_os_error(c.err, c.kind), c.code) << "error " << c.err;
  }
}
#else
TEST(FailureCodes, SystemErrorsMapToTheToolsCodes) {
  const struct {
    int err;
    IoKind kind;
    std::uint16_t code;
  } cases[] = {
      {ENOSPC, IoKind::kWrite, 101},      {EDQUOT, IoKind::kWrite, 101},       {ENOSPC, IoKind::kOther, ENOSPC},
      {EROFS, IoKind::kOther, 150},       {EROFS, IoKind::kWrite, 150},        {ENOMEDIUM, IoKind::kRead, 152},
      {EIO, IoKind::kWrite, 160},         {EIO, IoKind::kRead, 161},           {EIO, IoKind::kOther, 162},
      {EACCES, IoKind::kOther, 13},       {ENOENT, IoKind::kOther, 2},         {EISDIR, IoKind::kOther, 21},
      {ELOOP, IoKind::kOther, 40},        {EDQUOT, IoKind::kOther, 122},       {ENETDOWN, IoKind::kOther, 254},
      {ENETUNREACH, IoKind::kWrite, 254}, {ECONNABORTED, IoKind::kOther, 254}, {0, IoKind::kOther, 254},
      {300, IoKind::kOther, 254},         {EIO, IoKind::kTerminal, 5},         {ENOSPC, IoKind::kTerminal, 28},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_for_os_error(static_cast<unsigned long>(c.err), c.kind), c.code) << "errno " << c.err;
  }
}
#endif

}  // namespace
