#include "runtime/failure_report.h"

#include <gtest/gtest.h>

#include <cerrno>

#if defined(_WIN32)
#include "runtime/windows/os_error.h"
#else
#include "runtime/posix/os_error.h"
#endif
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

#if defined(_WIN32)
// Win32's device faults 19 to 31 are 150 to 162 one for one; a full disk on
// a write is a short write, the end of the file on a read a short read; the
// rest keep their number.
TEST(FailureCodes, Win32ErrorsMapToTheToolsCodes) {
  const struct {
    unsigned long err;
    IoKind kind;
    std::uint16_t code;
  } cases[] = {
      {19, IoKind::kOther, 150}, {21, IoKind::kRead, 152},  {29, IoKind::kWrite, 160},  {30, IoKind::kRead, 161},
      {31, IoKind::kOther, 162}, {39, IoKind::kWrite, 101}, {112, IoKind::kWrite, 101}, {112, IoKind::kOther, 112},
      {38, IoKind::kRead, 100},  {5, IoKind::kOther, 5},    {2, IoKind::kOther, 2},     {32, IoKind::kOther, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_for_win32(c.err, c.kind), c.code) << "error " << c.err;
  }
}
#else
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

#endif

}  // namespace
