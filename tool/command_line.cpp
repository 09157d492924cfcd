#include "tool/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/console.h"
#include "tool/diagnostics.h"
#include "tool/tool_state.h"

namespace {

constexpr const char* kHelp =
    "Usage: maldrek-convert [--check | --explain CODE | --help | --version]\n"
    "\n"
    "Converts the Maldrek user data to the version 0.91 format. Run it once, at a\n"
    "terminal, in the folder that holds users.dat, when upgrading Maldrek to 0.91:\n"
    "it asks first, then converts users.dat into users091.dat, one mark per record,\n"
    "and deletes users.dat once every record is written and on disk.\n"
    "\n"
    "The break key is %s (Ctrl-C typed is an ordinary key). See man maldrek-convert.\n"
    "\n"
    "  --check         say, without a terminal and touching nothing, what a run in\n"
    "                  this folder would do and whether it can; the exit status is\n"
    "                  0 or the failure code the run would end with\n"
    "  --explain CODE  what a failure code (\"Runtime error CODE at ...\") means\n"
    "                  and what to do\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n";

// The help, naming this system's break key.
std::string help_text() {
  std::string text = kHelp;
  // The 2 is the length of "%s". The marker must stay in kHelp: without it find gives npos and
  // replace throws std::out_of_range.
  text.replace(text.find("%s"), 2, break_key_name());
  return text;
}

constexpr const char* kVersion = "maldrek-convert 0.91.0\n";
constexpr const char* kUsage = "usage: maldrek-convert [--check | --explain CODE | --help | --version]";

// Standard output must take the whole text: a failure to say it is no success.
[[noreturn]] void say(const std::string& text) { end_with_answer(0, text); }

// The match is exact, so "--hel" is refused. A null short_name marks an option without a short
// form.
bool is(const char* argument, const char* short_name, const char* long_name) {
  return std::strcmp(argument, long_name) == 0 || (short_name != nullptr && std::strcmp(argument, short_name) == 0);
}

[[noreturn]] void refuse(const char* why, const char* argument) {
  end_with_complaint(2, std::string("maldrek-convert: ") + why + " '" + argument + "'; " + kUsage + "\n");
}

// A code as the report writes it: one to three digits, of a code a report
// or the exit status can show.
[[noreturn]] void explain(const char* digits) {
  const std::size_t length = std::strlen(digits);
  // Checked before atoi, which reports no errors: signs and spaces are refused, and the value is
  // at most 999. "007" passes as 7.
  if (length == 0 || length > 3 || std::strspn(digits, "0123456789") != length) refuse("no failure code", digits);
  const std::string text = explanation_of(std::atoi(digits));
  // "0" passes the digit test but has no explanation, so it ends here.
  if (text.empty()) refuse("no code a report or the exit status shows", digits);
  say(text);
}

}  // namespace

void answer_command_line(int argc, char** argv) {
  if (argc <= 1) return;
  // --help or --version first answers whatever follows, as with most tools;
  // --check and --explain take exactly what they name.
  if (is(argv[1], "-h", "--help")) say(help_text());
  if (is(argv[1], "-V", "--version")) say(kVersion);
  if (is(argv[1], nullptr, "--check")) {
    if (argc > 2) refuse("takes nothing after --check, not", argv[2]);
    checking = true;
    return;
  }
  if (is(argv[1], nullptr, "--explain")) {
    if (argc != 3) refuse("--explain takes one code, not", argc > 3 ? argv[3] : "nothing");
    explain(argv[2]);
  }
  refuse("takes no argument", argv[1]);
}
