#include "tool/preflight.h"

#include <cstdio>
#include <string>

#include "runtime/console.h"
#include "runtime/file_facts.h"
#include "runtime/pending_code.h"
#include "tool/conversion_run.h"
#include "tool/diagnostics.h"
#include "tool/tool_state.h"

namespace {

std::uint16_t code = 0;  // the first failure code a run would end with
std::string said;        // what the check says, a line each

void say(const std::string& line) { said += line + "\n"; }

void would_end_with(std::uint16_t failure) {
  if (code == 0) code = failure;
}

std::string octal(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string three_digits(std::uint16_t failure) {
  char text[8];
  std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(failure & 0xFFu));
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
  return "owner " + who(f.owner_name, f.owner) + ", group " + who(f.group_name, f.group) + ", mode " + octal(f.mode);
}

std::string rights(std::uint16_t failure, const char* what) {
  if (failure == 0) return std::string("this user may ") + what + " it";
  return std::string("this user may not ") + what + " it (" + three_digits(failure) + ")";
}

// A "users091.dat" a rerun would find: the start of this conversion, which
// it removes and writes anew, or other data, which it refuses to remove.
bool only_this_conversion() {
  bind_file(legacy_file, kLegacyFileName);
  open_for_reading(legacy_file, kLegacyUserRecordSize);
  check_io();
  bind_file(probe_file, kNewFileName);
  open_for_reading(probe_file, kUserRecord091Size);
  check_io();
  return holds_only_the_conversion_of(probe_file, legacy_file);
}

// A name a run would not take: one that cannot be looked up, or a symbolic
// link, which a run never follows. Says so and returns true.
bool refused_name(const char* name, const FileFacts& f) {
  if (f.lookup_code != 0) {
    say(std::string(name) + ": cannot be looked up (" + three_digits(f.lookup_code) + ")");
    would_end_with(f.lookup_code);
    return true;
  }
  if (f.link) {
    say(std::string(name) + ": a symbolic link, which a run never follows; a run would refuse (040)");
    would_end_with(kSymbolicLink);
    return true;
  }
  return false;
}

}  // namespace

void run_preflight_check() {
  const FileFacts legacy = facts_of(kLegacyFileName);
  const FileFacts converted = facts_of(kNewFileName);
  const FolderFacts folder = facts_of_folder_of(kLegacyFileName);
  const bool has_data = legacy.exists && legacy.plain;
  const std::int64_t records = has_data ? legacy.size / kLegacyUserRecordSize : 0;

  // The folder first: a check run in the wrong one must not look like a
  // folder with nothing to do.
  const std::string here = current_folder();
  say("In " + (here.empty() ? std::string("the current folder (its path cannot be found)") : here) + ":");

  if (refused_name(kLegacyFileName, legacy)) {
  } else if (!legacy.exists) {
    say("users.dat: absent");
  } else if (!legacy.plain) {
    say("users.dat: not a plain file, so no user data");
  } else {
    say("users.dat: " + std::to_string(records) + " records (" + std::to_string(legacy.size) + " bytes), " +
        std::to_string(legacy.size % kLegacyUserRecordSize) + " trailing bytes that a run would not convert; " +
        owner_and_mode(legacy) + "; " + rights(legacy.write_code, "read and write"));
    would_end_with(legacy.write_code);
  }

  // A run reads an earlier "users091.dat" and removes it; it never writes
  // it, so reading it is the right it needs.
  if (refused_name(kNewFileName, converted)) {
  } else if (!converted.exists) {
    say("users091.dat: absent");
  } else if (!converted.plain) {
    say(converted.folder ? "users091.dat: a folder" : "users091.dat: not a plain file");
    if (has_data) would_end_with(converted.folder ? kIsFolder : kNotPlainFile);
  } else if (has_data && converted.names != 1) {
    const bool same = converted.device == legacy.device && converted.inode == legacy.inode;
    say(same ? "users091.dat: users.dat under another name; a run would refuse (017)"
             : "users091.dat: a file with another name too (a hard link); a run would refuse (017)");
    would_end_with(kLinkedFile);
  } else {
    std::string line = "users091.dat: " + std::to_string(converted.size) + " bytes; " + owner_and_mode(converted) +
                       "; " + rights(converted.read_code, "read");
    if (has_data && legacy.write_code == 0 && converted.read_code == 0 && converted.size > 0) {
      const bool ours = only_this_conversion();
      if (ours && converted.delete_code != 0) {
        const char* why =
            converted.delete_code == kInUseElsewhere ? "another process has it open" : "this user may not delete it";
        line += "; the start of this conversion, but " + std::string(why) + ", so that a run could not remove it (" +
                three_digits(converted.delete_code) + ")";
        would_end_with(converted.delete_code);
      } else if (ours) {
        line += "; the start of this conversion, which a run would remove and write again";
      } else {
        line += "; data this conversion did not write, which a run would refuse to remove (039)";
        would_end_with(kHoldsOtherData);
      }
    }
    say(line);
    would_end_with(converted.read_code);
  }

  if (has_data) {
    std::string line = "folder: " + rights(folder.write_code, "write");
    would_end_with(folder.write_code);
    if (folder.held_by_another == 1) {
      line += "; another conversion holds it now" + (folder.holder.empty() ? "" : ", " + folder.holder) + " (011)";
      would_end_with(kAnotherRunHolds);
    } else {
      line += folder.held_by_another == 0 ? "; no conversion holds it" : "; whether a conversion holds it is not known";
    }
    // Both files stand until the end: the new one needs its whole size,
    // less what an existing one frees when it is removed.
    const std::int64_t needed = records * kUserRecord091Size;
    if (folder.free_bytes >= 0) {
      const std::int64_t available = folder.free_bytes + (converted.plain ? converted.size : 0);
      line += "; " + std::to_string(available) + " bytes free for users091.dat, " + std::to_string(needed) + " needed";
      if (needed > available) {
        line += " (028)";
        would_end_with(kNoRoom);
      }
    }
    say(line);
    std::string holders;
    bool conversion = false;
    const int open_elsewhere = opened_elsewhere(legacy, holders, conversion);
    const int writing_elsewhere = open_for_writing_elsewhere(kLegacyFileName);
    // Who has it open, where the system says: the product, or a conversion
    // (one stopped at a terminal, say) that is to finish or end first.
    const std::string who = open_elsewhere == 1 ? holders : "another process";
    const std::string remedy =
        conversion ? "let that conversion finish, or end it, before the run" : "stop the product before the run";
    if (writing_elsewhere == 1) {
      say("product: " + who + " has users.dat open for writing: a run would refuse (016); " + remedy);
      would_end_with(kChangedDuringRun);
    } else if (legacy.delete_code == kInUseElsewhere) {
      say("product: another process has users.dat open, and the run's delete of it would be refused (" +
          three_digits(legacy.delete_code) + "); " + remedy);
      would_end_with(legacy.delete_code);
    } else {
      say(open_elsewhere == 1   ? "product: " + who + " has users.dat open: " + remedy
          : open_elsewhere == 0 ? "product: no other process has users.dat open"
                                : "product: not known whether another process has users.dat open (processes of "
                                  "other users cannot be seen)");
    }
    // The delete comes last in a run, once every record is converted.
    if (legacy.delete_code != 0 && legacy.delete_code != kInUseElsewhere) {
      say("delete: this user may not delete users.dat, which a run does once every record is converted (" +
          three_digits(legacy.delete_code) + ")");
      would_end_with(legacy.delete_code);
    }
  }

  if (code != 0) {
    const Diagnostic* d = diagnostic_for(code);
    say("outcome: a run would end with Runtime error " + three_digits(code) + ": " +
        (d != nullptr ? std::string(d->meaning) + "; " + d->remedy
                      : "the system's error number " + std::to_string(code)));
  } else if (has_data) {
    say("outcome: a run would convert " + std::to_string(records) + " records into users091.dat and delete users.dat");
  } else if (converted.exists && converted.plain) {
    say("outcome: User data has already been converted");
  } else {
    say("outcome: No user data exists to be converted");
  }
  end_with_answer(code & 0xFF, said);
}
