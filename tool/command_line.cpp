#include "tool/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/diagnostics.h"
#include "tool/preflight.h"

namespace {

constexpr const char* kHelp =
    "Usage: maldrek-convert [--check | --explain CODE | --help | --version]\n"
    "\n"
    "Converts the Maldrek user data to the version 0.91 format. Run it once, at a\n"
    "terminal, in the folder that holds users.dat, when upgrading Maldrek to 0.91:\n"
    "it asks first, then converts users.dat into users091.dat, one mark per record,\n"
    "and deletes users.dat once every record is written and on disk.\n"
    "\n"
    "The break key is Ctrl-\\ (Ctrl-C is an ordinary key). See man maldrek-convert.\n"
    "\n"
    "  --check         say, without a terminal and touching nothing, what a run in\n"
    "                  this folder would do and whether it can; the exit status is\n"
    "                  0 or the failure code the run would end with\n"
    "  --explain CODE  what a failure code (\"Runtime error CODE at ...\") means\n"
    "                  and what to do\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version\n";

constexpr const char* kVersion = "maldrek-convert 0.91.0\n";
constexpr const char* kUsage = "usage: maldrek-convert [--check | --explain CODE | --help | --version]";

// Standard output must take the whole text: a failure to say it is no success.
[[noreturn]] void say(const char* text) {
  const bool said = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  std::exit(said ? 0 : 1);
}

bool is(const char* argument, const char* short_name, const char* long_name) {
  return std::strcmp(argument, long_name) == 0 || (short_name != nullptr && std::strcmp(argument, short_name) == 0);
}

[[noreturn]] void refuse(const char* why, const char* argument) {
  std::fprintf(stderr, "maldrek-convert: %s '%s'; %s\n", why, argument, kUsage);
  std::exit(2);
}

// A code as the report writes it: one to three digits.
[[noreturn]] void explain(const char* digits) {
  const std::size_t length = std::strlen(digits);
  if (length == 0 || length > 3 || std::strspn(digits, "0123456789") != length) refuse("no failure code", digits);
  const auto code = static_cast<std::uint16_t>(std::atoi(digits));
  const Diagnostic* d = diagnostic_for(code);
  char number[8];
  std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(code));
  const std::string text = d != nullptr
                               ? std::string(number) + ": " + d->meaning + "\nWhat to do: " + d->remedy + "\n"
                               : std::string(number) + ": the operating system's error number " + std::to_string(code) +
                                     " for a file operation\nWhat to do: see errno(3), "
                                     "fix what it names, and run again\n";
  say(text.c_str());
}

}  // namespace

void answer_command_line(int argc, char** argv) {
  if (argc <= 1) return;
  // The first of several options answers, as with most tools.
  if (is(argv[1], "-h", "--help")) say(kHelp);
  if (is(argv[1], "-V", "--version")) say(kVersion);
  if (is(argv[1], nullptr, "--check")) {
    if (argc > 2) refuse("takes nothing after --check, not", argv[2]);
    run_preflight_check();
  }
  if (is(argv[1], nullptr, "--explain")) {
    if (argc != 3) refuse("--explain takes one code, not", argc > 3 ? argv[3] : "nothing");
    explain(argv[2]);
  }
  refuse("takes no argument", argv[1]);
}
