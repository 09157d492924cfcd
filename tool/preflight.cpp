#include "tool/preflight.h"

#include <cstdio>
#include <string>

#include "runtime/console.h"
#include "runtime/file_facts.h"
#include "tool/diagnostics.h"
#include "tool/tool_state.h"

namespace {

std::string said;           // what the check says, a line each
bool earlier_file = false;  // a plain users091.dat stood there before the run

void say(const std::string& line) { said += line + "\n"; }

std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string three_digits(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", code & 0xFF);
  return text;
}

// A name with its number, or the number alone where it has no name.
std::string named(const std::string& name, std::uint32_t number) {
  return name.empty() ? std::to_string(number) : name + " (" + std::to_string(number) + ")";
}

std::string owner_and_mode(const FileFacts& f) {
  const auto who = [&](const std::string& name, std::uint32_t number) {
    if (f.numbered_owner) return named(name, number);
    return name.empty() ? std::string("not known") : name;
  };
  std::string text =
      "owner " + who(f.owner_name, f.owner) + ", group " + who(f.group_name, f.group) + ", mode " + octal(f.mode);
  if (!f.access_list.empty()) text += ", access list " + f.access_list;
  if (f.names > 1) text += "; " + std::to_string(f.names) + " names (hard links)";
  return text;
}

// What stands under the name, as it stands: no judgement of the run's.
void describe(const char* name, const FileFacts& f, bool records) {
  const std::string head = std::string(name) + ": ";
  if (f.lookup_code != 0) return say(head + "cannot be looked up (" + three_digits(f.lookup_code) + ")");
  if (!f.exists) return say(head + "absent");
  if (f.link) return say(head + "a symbolic link, which a run never follows");
  if (f.folder) return say(head + "a folder");
  if (!f.plain) return say(head + "not a plain file (a FIFO, a socket or a device)");
  if (!records) return say(head + std::to_string(f.size) + " bytes; " + owner_and_mode(f));
  say(head + std::to_string(f.size / kLegacyUserRecordSize) + " records (" + std::to_string(f.size) + " bytes), " +
      std::to_string(f.size % kLegacyUserRecordSize) + " trailing bytes that a run would not convert; " +
      owner_and_mode(f));
}

void describe_folder(const FileFacts& legacy) {
  const FolderFacts folder = facts_of_folder_of(kLegacyFileName);
  std::string line = "folder: ";
  line += folder.sticky ? "sticky (only a file's owner may remove it there); " : "";
  line += folder.free_bytes >= 0 ? std::to_string(folder.free_bytes) + " bytes free" : "free room not known";
  if (legacy.plain) {
    line +=
        ", " + std::to_string(legacy.size / kLegacyUserRecordSize * kUserRecord091Size) + " needed for users091.dat";
  }
  if (folder.held_by_another == 1) {
    line += "; another conversion holds it now" + (folder.holder.empty() ? "" : ", " + folder.holder);
  }
  say(line);
  if (!legacy.plain) return;
  // Who has it open, where the system says: the product, or a conversion
  // (one stopped at a terminal, say) that is to finish or end first.
  std::string holders;
  bool conversion = false;
  const int open_elsewhere = opened_elsewhere(legacy, holders, conversion);
  const std::string remedy =
      conversion ? "let that conversion finish, or end it, before the run" : "stop the product before the run";
  say(open_elsewhere == 1   ? "product: " + holders + " has users.dat open: " + remedy
      : open_elsewhere == 0 ? "product: no other process has users.dat open"
                            : "product: not known whether another process has users.dat open (processes of "
                              "other users cannot be seen)");
}

// The rehearsal's ending: what the run would have ended with.
void finish_check(int status) {
  if (status != 0) {
    const Diagnostic* d = diagnostic_for(static_cast<std::uint16_t>(status));
    say("outcome: a run would end with Runtime error " + three_digits(status) + ": " +
        (d != nullptr ? std::string(d->meaning) + "; " + d->remedy
                      : "the system's error number " + std::to_string(status)));
  } else if (outcome_message != nullptr) {
    say(std::string("outcome: ") + outcome_message);
  } else {
    // A conversion past a users091.dat that was there: the rehearsal
    // removed it, which the run does only to the start of this conversion.
    say("outcome: a run would convert " + std::to_string(records_to_convert) +
        " records into users091.dat and delete users.dat" +
        (earlier_file ? "; the users091.dat there holds only the start of this conversion, which a run would "
                        "remove first"
                      : ""));
  }
  end_with_answer(status, said);
}

}  // namespace

void begin_check() {
  rehearse_only();
  start_without_console(finish_check);
  // The folder first: a check run in the wrong one must not look like a
  // folder with nothing to do.
  const std::string here = current_folder();
  say("In " + (here.empty() ? std::string("the current folder (its path cannot be found)") : here) + ":");
  const FileFacts legacy = facts_of(kLegacyFileName);
  describe(kLegacyFileName, legacy, true);
  const FileFacts converted = facts_of(kNewFileName);
  earlier_file = converted.plain;
  describe(kNewFileName, converted, false);
  describe_folder(legacy);
}
