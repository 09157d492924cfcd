/*
 * Holds the warning screen as written and as read back, builds the options that start the tool in
 * a folder, and checks a session's screen or raw output against what the dialogue should show.
 */
#include "tests/support/dialogue.h"

#include <algorithm>

const std::vector<std::string> kWarningTexts = {
    "Maldrek User Data Conversion - Converting to Version 0.91 Format",
    "",
    "Only run this program if you are upgrading from a version of Maldrek",
    "previous to version 0.91.  If you have already run this program, there is",
    "no need to run it again.",
    "",
    "Would you like to run the conversion utility? ",
    "1. Yes    2. No",
};

// Built from kWarningTexts, which must stay defined above it. For an empty row find_last_not_of
// gives npos, and npos + 1 is 0, so the row stays empty.
const std::vector<std::string> kWarningScreen = [] {
  auto rows = kWarningTexts;
  for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  return rows;
}();

TerminalOptions in_folder(const ScratchFolder& folder) {
  TerminalOptions options;
  options.folder = folder.path();
  return options;
}

TerminalOptions answering_yes(const ScratchFolder& folder, const std::string& stdout_path) {
  TerminalOptions options = in_folder(folder);
  options.typed_ahead.push_back('1');
  options.stdout_path = stdout_path;
  return options;
}

bool shows_rows(const TerminalSession& tool, const std::vector<std::string>& rows, int first_row) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (tool.row(first_row + static_cast<int>(k)) != rows[k]) return false;
  }
  return true;
}

bool waiting_for_answer(const TerminalSession& tool) {
  return shows_rows(tool, kWarningScreen) && tool.cursor() == kBehindQuestion;
}

// Counting starts at the heading because the warning text has full stops of its own.
std::size_t marks_written(const std::string& output) {
  const auto start = output.find("Converting users");
  if (start == std::string::npos) return 0;
  return static_cast<std::size_t>(std::count(output.begin() + static_cast<std::ptrdiff_t>(start), output.end(), '.'));
}
