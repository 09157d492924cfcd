/*
 * Turns a failure code or exit status into text that says what happened and what to do. A constant
 * table holds the tool's own codes, and a lookup by number serves both this file and callers that
 * need the bare entry. The explanation tries the break status first, then the table, then the
 * system's own error numbers, and last adds the signal reading, since one number can be both a
 * reported code and a signal's exit status. Nothing here changes after start, so the calls need no
 * order.
 */
#include "tool/diagnostics.h"

#include <cstdio>

#include "runtime/console.h"
#include "runtime/failure_codes.h"

namespace {

// Keep the rows in numeric order, as the header promises, and the codes unique. The texts carry no
// closing full stop or line end, because callers put their own punctuation after them.
constexpr Diagnostic kDiagnostics[] = {
    {1,
     "users.dat or users091.dat may not be removed by this user: it belongs to another account in a folder that "
     "protects it (the sticky bit), or it or its folder is marked immutable or append-only",
     "run as the account that owns the data, or move users091.dat aside, and run again"},
    {2, "users.dat is no longer the file that was opened (another run converted it, or it was replaced)", "run again"},
    {5, "the terminal failed or went away while the tool wrote to it (an I/O error)",
     "run the tool again at a working terminal; maldrek-convert --check says what stands in the folder"},
    {11, "another conversion holds the folder", "wait for it to end; run only one conversion at a time"},
    {13, "permission denied: users.dat or users091.dat may not be opened, or the folder may not be written",
     "run as the account that owns the data, in its folder, or fix the permissions, and run again"},
    {16,
     "users.dat was written, replaced or had its metadata changed during the run, or another process has it open "
     "for writing (the product or a backup still running)",
     "stop the product and any backup of the folder, and run again"},
    {17, "users091.dat has another name too (a hard link: users.dat itself, or a file elsewhere)",
     "remove the name users091.dat (the data stays under its other name), and run again"},
    {21, "users091.dat is a folder", "move it away, and run again"},
    {22, "users091.dat is not a plain file (a FIFO or a device)", "move it away, and run again"},
    {26, "another process holds a lease on users.dat or users091.dat (a file server or a backup has it in use)",
     "stop what uses the folder (the product, a backup, a file server), and run again"},
    {27,
     "a file-size limit is too small for users091.dat: the file system's own (a FAT disk holds no file of 4 GiB or "
     "more) or the shell's (ulimit -f)",
     "convert on a file system without that limit (NTFS, exFAT, ext4: move the product's folder there), or raise the "
     "shell's limit, and run again"},
    {28, "no space left on the disk", "free space for users091.dat, and run again"},
    {31,
     "users.dat has another name too (a hard link: users091.dat, or a name elsewhere): converting it would leave its "
     "data under that name",
     "remove the other name if it is users091.dat, or else make users.dat a file of its own (cp -p users.dat "
     "users.new && mv users.new users.dat), and run again"},
    {39, "users091.dat holds data this conversion did not write", "move it aside if it is not wanted, and run again"},
    {40, "users.dat or users091.dat is a symbolic link, which the tool never follows",
     "run the tool in the folder that holds the data itself"},
    {100, "a record of users.dat could not be read whole", "check the disk, and run again"},
    {101, "a record could not be written whole: the disk or the quota is full",
     "free space for users091.dat, and run again"},
    {103, "an operation on a file that is not open (a fault in the tool)", "report it; users.dat is unchanged"},
    {116,
     "users091.dat was removed, renamed or replaced by another process during the run: users.dat is kept, and "
     "users091.dat is not the run's",
     "stop whatever moves files in the folder (the product, a backup, a clean-up job), and run again"},
    {122, "the disk quota is full", "free space within the quota for users091.dat, or raise the quota, and run again"},
    {150, "the disk is write-protected (a read-only file system)", "mount it writable, and run again"},
    {152, "the drive is not ready (no medium)", "insert the medium, and run again"},
    {160, "a write fault: an I/O error while writing or flushing users091.dat", "check the disk, and run again"},
    {161, "a read fault: an I/O error while reading users.dat or users091.dat", "check the disk, and run again"},
    {162, "a device failure elsewhere: an I/O error opening, closing or deleting a file",
     "check the disk, and run again"},
    {254, "the system reported a failure that has no code of its own here",
     "see what maldrek-convert --check says of the folder, fix what it names, and run again"},
};

}  // namespace

// The span views the constant table itself, so it and the strings in it stay valid for the whole
// process.
std::span<const Diagnostic> diagnostics() { return kDiagnostics; }

// A plain scan, so a lookup does not depend on the order of the rows. The pointer leads into the
// constant table: callers test it for null and never free it.
const Diagnostic* diagnostic_for(std::uint16_t code) {
  for (const Diagnostic& d : kDiagnostics) {
    if (d.code == code) return &d;
  }
  return nullptr;
}

namespace {

// The names of the signals by Linux's numbers, where a status of 128 + N
// comes from.
constexpr const char* kSignalNames[] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
// 32 entries, so the highest signal with a name is 31. Entry 0 is null and must not reach the
// string building below.
constexpr int kSignals = static_cast<int>(sizeof kSignalNames / sizeof kSignalNames[0]);

// Pads with zeros, so 5 gives "005". The buffer has room for seven characters and the closing
// zero; the caller here passes 1 to 255.
std::string three_digits(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", code);
  return text;
}

}  // namespace

std::string explanation_of(int code) {
  // The bounds also keep the later casts to an unsigned type from changing the number.
  if (code <= 0 || code > kBreakStatus) return "";
  const std::string number = three_digits(code);
  // Settled before the lookups, so the break status gets this one text and no second reading.
  if (code == kBreakStatus) {
    return number + ": the break key (" + break_key_name() +
           ") ended the tool, with this exit status and no report\n"
           "What to do: run again; users.dat is as it was, users091.dat holds the records before the last "
           "mark\n";
  }
  std::string text;
  if (const Diagnostic* d = diagnostic_for(static_cast<FailureCode>(code))) {
    // The system's wording replaces the table's where there is one. Meaning and remedy are chosen
    // separately, so either can be null and fall back to the table alone.
    const char* meaning = system_meaning_for(d->code);
    const char* remedy = system_remedy_for(d->code);
    text = number + ": " + (meaning != nullptr ? meaning : d->meaning) +
           "\nWhat to do: " + (remedy != nullptr ? remedy : d->remedy) + "\n";
  } else if (const char* said = is_own_system_code(static_cast<unsigned long>(code))
                                    ? system_text_of(static_cast<FailureCode>(code))
                                    : nullptr) {
    // Reached only for a number without a table entry. An empty system text leaves out the
    // parentheses and keeps the number.
    text = number + ": the system's error number " + std::to_string(code) + " for a file operation" +
           (*said != '\0' ? std::string(" (") + said + ")" : std::string()) +
           "\nWhat to do: fix what it names, and run again\n";
  }
  // For 130 this gives 2, SIGINT; for 160 it gives 32, past the last name, so no signal is added.
  // Codes below 129 give zero or less.
  const int signal = code - kSignalStatusBase;
  if (signal > 0 && signal < kSignals) {
    // Appended, not assigned: 150 is a write-protected disk in a report but also 128 + 22,
    // SIGTTOU, as a bare status, so both readings are given.
    text += number + " as an exit status with no report: the signal " + kSignalNames[signal] +
            " ended the tool, the terminal's settings restored\nWhat to do: run again\n";
  }
  // Still empty when no reading applied, which tells the caller that the number is unknown.
  return text;
}
