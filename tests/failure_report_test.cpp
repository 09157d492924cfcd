#include "runtime/failure_report.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/posix/os_error.h"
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

TEST(FailureReport, ThePlaceNamesTheFileAndLineOfTheCall) {
  const auto first = CallSite::current();
  const auto second = CallSite::current();
  EXPECT_EQ(first.line + 1, second.line);
  EXPECT_NE(failure_report_text(101, first), failure_report_text(101, second));
  EXPECT_EQ(failure_report_text(101, first), failure_report_text(101, first));
  char line[8];
  std::snprintf(line, sizeof line, "%04X.", static_cast<unsigned>(first.line));
  EXPECT_NE(failure_report_text(101, first).find(line), std::string::npos);
  // The file number comes from the base name only: stable wherever the tree lies.
  EXPECT_EQ(source_file_number("/a/b/conversion_run.cpp"), source_file_number("/x/conversion_run.cpp"));
  EXPECT_NE(source_file_number("conversion_run.cpp"), source_file_number("main.cpp"));
  // The README's table of source file numbers, by which operators' reports are read.
  EXPECT_EQ(source_file_number("tool/main.cpp"), 0xAF93);
  EXPECT_EQ(source_file_number("tool/conversion_run.cpp"), 0x3BFC);
}

// As a default argument the place is that of the call, which is how every
// checked call in the tool names itself.
CallSite called_from(CallSite where = CallSite::current()) { return where; }

TEST(FailureReport, ADefaultArgumentNamesTheCallSite) {
  const unsigned line = __LINE__ + 1;
  const CallSite where = called_from();
  EXPECT_EQ(where.line, line);
  EXPECT_NE(std::string(where.file).find("failure_report_test.cpp"), std::string::npos);
}

TEST(FailureCodes, SystemErrorsMapToTheToolsCodes) {
  const struct {
    int err;
    IoKind kind;
    std::uint16_t code;
  } cases[] = {
      {ENOSPC, IoKind::kWrite, 101}, {EDQUOT, IoKind::kWrite, 101}, {ENOSPC, IoKind::kOther, ENOSPC},
      {EROFS, IoKind::kOther, 150},  {EROFS, IoKind::kWrite, 150},  {ENOMEDIUM, IoKind::kRead, 152},
      {EIO, IoKind::kWrite, 160},    {EIO, IoKind::kRead, 161},     {EIO, IoKind::kOther, 162},
      {EACCES, IoKind::kOther, 13},  {ENOENT, IoKind::kOther, 2},   {EISDIR, IoKind::kOther, 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_for_errno(c.err, c.kind), c.code) << "errno " << c.err;
  }
}

}  // namespace
