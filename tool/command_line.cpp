#include "tool/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Usage: maldrek-convert\n"
    "\n"
    "Converts the Maldrek user data to the version 0.91 format. Run it once, at a\n"
    "terminal, in the folder that holds users.dat, when upgrading Maldrek to 0.91:\n"
    "it asks first, then converts users.dat into users091.dat, one mark per record,\n"
    "and deletes users.dat once every record is written and on disk.\n"
    "\n"
    "The break key is Ctrl-\\ (Ctrl-C is an ordinary key). See man maldrek-convert.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n";

constexpr const char* kVersion = "maldrek-convert 0.91.0\n";

// Standard output must take the whole text: a failure to say it is no success.
[[noreturn]] void say(const char* text) {
  const bool said = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
  std::exit(said ? 0 : 1);
}

}  // namespace

void answer_command_line(int argc, char** argv) {
  if (argc <= 1) return;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) say(kHelp);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) say(kVersion);
  std::fprintf(stderr, "maldrek-convert: takes no argument '%s'; usage: maldrek-convert [--help | --version]\n",
               argv[1]);
  std::exit(2);
}
