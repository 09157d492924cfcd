// The tool's dialogue as the tests drive it: the warning screen it must show,
// the way to start it in a folder, with the answer typed ahead or not, and
// the progress marks it wrote.
#pragma once

#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"

// The rows as the tool writes them, each with a line end.
extern const std::vector<std::string> kWarningTexts;
// The same rows as a screen reads them back, without trailing blanks.
extern const std::vector<std::string> kWarningScreen;
inline constexpr Cursor kBehindQuestion{47, 7};
inline constexpr const char* kCancelled = "Conversion cancelled";
inline constexpr const char* kNoData = "No user data exists to be converted";

// The tool in `folder`, waiting for keys.
TerminalOptions in_folder(const ScratchFolder& folder);
// The same with '1' typed ahead, and standard output to `stdout_path` if
// one is given.
TerminalOptions answering_yes(const ScratchFolder& folder, const std::string& stdout_path = "");

bool shows_rows(const TerminalSession& tool, const std::vector<std::string>& rows, int first_row = 1);
// The whole warning screen, the cursor behind the question.
bool waiting_for_answer(const TerminalSession& tool);

// The progress marks in what the tool wrote: the dots after "Converting users".
std::size_t marks_written(const std::string& output);
