// A power cut at any moment of a run, and what it can leave on disk.
//
// A real run is traced; its operations on the user files become a list of
// data operations (writing "users091.dat"), name operations (creating
// "users091.dat"; moving a name aside to remove its file, and removing it)
// and syncs. A data operation is on disk once the file is synced after it, a
// name operation once the folder is; until then a power cut may keep it or
// lose it (but a name's later operation never without its earlier one), and
// a write may be torn or reach the disk as zeros. For each point where the
// power can go, every such state is made as real files, judged (no record of
// "users.dat" may be lost, and once "Done" is shown the conversion must be
// final), and then the real tool is run again on it, which must finish the
// job or refuse without losing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "records/user_records.h"
#include "tests/support/expectations.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/terminal_session.h"
#include "tests/support/traced_run.h"

namespace {

enum class Kind {
  kHideEarlierFile,    // an earlier users091.dat moved aside, to be removed
  kDeleteEarlierFile,  // and removed
  kCreateNewFile,
  kWriteNewFile,
  kSyncNewFile,
  kSyncFolder,
  kHideOldFile,    // users.dat moved aside, to be removed
  kDeleteOldFile,  // and removed
  kDropPages,      // pages dropped from the page cache: a point to cut at, nothing on the disk
};

struct Operation {
  Kind kind;
  std::size_t offset = 0;  // of a write
  std::size_t length = 0;
};

bool starts(const std::string& line, const char* call) { return line.rfind(call, 0) == 0; }
bool succeeded(const std::string& line) { return line.find(") = -1") == std::string::npos; }

// The run's operations on the user files, in order, from strace's log (-y:
// descriptors with their paths).
std::vector<Operation> operations_of(const std::string& trace, const std::string& folder) {
  std::vector<Operation> ops;
  std::istringstream lines(trace);
  std::map<std::string, std::string> unfinished;  // by thread: a call another thread's came into
  for (std::string line; std::getline(lines, line);) {
    // A trace of every thread starts each line with its thread's number, and
    // cuts a call in two where another thread's comes between.
    std::string thread;
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
      thread = line.substr(0, line.find(' '));
      line.erase(0, line.find_first_not_of("0123456789 "));
    }
    if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[thread] = line.substr(0, cut);
      continue;
    }
    if (line.rfind("<... ", 0) == 0) {
      line = unfinished[thread] + line.substr(line.find("resumed>") + 8);
      // The result is set apart in a column of its own there.
      const std::size_t result = line.rfind('=');
      const std::size_t close = line.find_last_not_of(' ', result - 1);
      if (result != std::string::npos && close != std::string::npos) line.replace(close + 1, result - close - 1, " ");
    }
    if (!succeeded(line)) continue;
    const bool on_new_file = line.find("/users091.dat>") != std::string::npos;
    if ((starts(line, "openat(") || starts(line, "open(")) && line.find("\"users091.dat\"") != std::string::npos &&
        line.find("O_CREAT") != std::string::npos) {
      ops.push_back({Kind::kCreateNewFile});
    } else if (starts(line, "renameat2(") && line.find(", \"users.dat\", ") != std::string::npos) {
      ops.push_back({Kind::kHideOldFile});
    } else if (starts(line, "renameat2(") && line.find(", \"users091.dat\", ") != std::string::npos) {
      ops.push_back({Kind::kHideEarlierFile});
    } else if (starts(line, "unlink(\"users.dat.removing\")")) {
      ops.push_back({Kind::kDeleteOldFile});
    } else if (starts(line, "unlink(\"users091.dat.removing\")")) {
      ops.push_back({Kind::kDeleteEarlierFile});
    } else if (starts(line, "pwrite64(") && on_new_file) {
      // pwrite64(FD<path>, "..."..., LENGTH, OFFSET) = WRITTEN
      const auto close = line.rfind(") = ");
      const auto offset_at = line.rfind(", ", close);
      ops.push_back({Kind::kWriteNewFile, std::stoul(line.substr(offset_at + 2)), std::stoul(line.substr(close + 4))});
    } else if (starts(line, "fsync(") && on_new_file) {
      ops.push_back({Kind::kSyncNewFile});
    } else if (starts(line, "fsync(") && line.find("<" + folder + ">)") != std::string::npos) {
      ops.push_back({Kind::kSyncFolder});
    } else if ((starts(line, "fadvise64(") || starts(line, "fadvise64_64(")) &&
               line.find("POSIX_FADV_DONTNEED") != std::string::npos) {
      ops.push_back({Kind::kDropPages});
    }
  }
  return ops;
}

bool is_data(Kind k) { return k == Kind::kWriteNewFile; }
bool is_name(Kind k) {
  return k != Kind::kWriteNewFile && k != Kind::kSyncNewFile && k != Kind::kSyncFolder && k != Kind::kDropPages;
}

// The name operation that must be on disk for `k` to be: a name's earlier
// operation (a removal needs its move aside, the creation needs the earlier
// file moved out of its way).
std::optional<Kind> needs(Kind k, bool earlier_file) {
  if (k == Kind::kDeleteOldFile) return Kind::kHideOldFile;
  if (k == Kind::kDeleteEarlierFile) return Kind::kHideEarlierFile;
  if (k == Kind::kCreateNewFile && earlier_file) return Kind::kHideEarlierFile;
  return std::nullopt;
}

// What a write of the run puts on disk: all of it, its first half, or zeros
// in its place (blocks allocated, data not yet written).
enum class Landing { kWhole, kTorn, kZeros };

void apply(const Operation& op, Landing landing, const Bytes& final_content, Bytes& file) {
  const std::size_t length = landing == Landing::kTorn ? op.length / 2 : op.length;
  if (file.size() < op.offset + length) file.resize(op.offset + length, 0);
  for (std::size_t b = 0; b < length; ++b) {
    file[op.offset + b] = landing == Landing::kZeros ? 0 : final_content[op.offset + b];
  }
}

// What stands under each name: users.dat, and the run's own name for it
// while it is removed; users091.dat as the run creates it, and an earlier
// one moved aside to be removed.
struct DiskState {
  bool old_file = true;
  bool old_hidden = false;
  std::optional<Bytes> new_file;
  bool earlier_hidden = false;
  bool operator<(const DiskState& other) const {
    return std::tie(old_file, old_hidden, new_file, earlier_hidden) <
           std::tie(other.old_file, other.old_hidden, other.new_file, other.earlier_hidden);
  }
};

// Every state a power cut after the first `done` operations can leave.
std::set<DiskState> states_after(const std::vector<Operation>& ops, std::size_t done,
                                 const std::optional<Bytes>& new_file_before, const Bytes& final_content) {
  // The last syncs within the operations done: what came before them is on disk.
  std::size_t file_synced = 0;
  std::size_t folder_synced = 0;
  for (std::size_t k = 0; k < done; ++k) {
    if (ops[k].kind == Kind::kSyncNewFile) file_synced = k + 1;
    if (ops[k].kind == Kind::kSyncFolder) folder_synced = k + 1;
  }
  std::vector<std::size_t> volatile_data;
  std::vector<std::size_t> volatile_names;
  for (std::size_t k = 0; k < done; ++k) {
    if (is_data(ops[k].kind) && k >= file_synced) volatile_data.push_back(k);
    if (is_name(ops[k].kind) && k >= folder_synced) volatile_names.push_back(k);
  }
  std::set<DiskState> states;
  // Names: each unsynced one kept or lost, never without what it needs.
  for (unsigned names = 0; names < (1u << volatile_names.size()); ++names) {
    std::set<Kind> kept_names;
    bool consistent = true;
    for (std::size_t k = 0; k < done; ++k) {
      if (!is_name(ops[k].kind)) continue;
      const auto at = std::find(volatile_names.begin(), volatile_names.end(), k);
      const bool kept = at == volatile_names.end() || (names >> (at - volatile_names.begin()) & 1u) != 0;
      if (!kept) continue;
      const std::optional<Kind> needed = needs(ops[k].kind, new_file_before.has_value());
      if (needed && kept_names.count(*needed) == 0) consistent = false;
      kept_names.insert(ops[k].kind);
    }
    if (!consistent) continue;
    const auto has = [&](Kind k) { return kept_names.count(k) != 0; };
    const bool created = has(Kind::kCreateNewFile);
    // Data: the synced operations, then the unsynced ones in order up to
    // any point, the next one whole, torn or as zeros.
    for (std::size_t kept = 0; kept <= volatile_data.size(); ++kept) {
      for (const Landing last : {Landing::kWhole, Landing::kTorn, Landing::kZeros}) {
        if (last != Landing::kWhole && kept == volatile_data.size()) continue;
        Bytes content;
        for (std::size_t k = 0; k < done; ++k) {
          if (!is_data(ops[k].kind)) continue;
          const auto at = static_cast<std::size_t>(std::find(volatile_data.begin(), volatile_data.end(), k) -
                                                   volatile_data.begin());
          if (at == volatile_data.size() || at < kept) {
            apply(ops[k], Landing::kWhole, final_content, content);
          } else if (at == kept && last != Landing::kWhole) {
            apply(ops[k], last, final_content, content);
          }
        }
        DiskState state;
        state.old_file = !has(Kind::kHideOldFile);
        state.old_hidden = has(Kind::kHideOldFile) && !has(Kind::kDeleteOldFile);
        state.earlier_hidden = has(Kind::kHideEarlierFile) && !has(Kind::kDeleteEarlierFile);
        if (created) {
          state.new_file = content;
        } else if (new_file_before && !has(Kind::kHideEarlierFile)) {
          state.new_file = new_file_before;
        }
        states.insert(state);
      }
    }
  }
  return states;
}

::testing::AssertionResult nothing_lost(const DiskState& state, const Bytes& conversion, bool done_shown) {
  const bool complete = state.new_file.has_value() && *state.new_file == conversion;
  if (done_shown && (state.old_file || state.old_hidden || !complete)) {
    return ::testing::AssertionFailure() << "\"Done\" was shown, but the power cut leaves "
                                         << (state.old_file     ? "users.dat back beside "
                                             : state.old_hidden ? "the old data under another name beside "
                                                                : "")
                                         << (complete ? "a complete users091.dat" : "an incomplete users091.dat");
  }
  if (!state.old_file && !complete) return ::testing::AssertionFailure() << "users.dat gone, users091.dat incomplete";
  return ::testing::AssertionSuccess();
}

// The real tool run again on the state: it finishes the conversion, finds it
// finished, or refuses with 039 and changes nothing.
::testing::AssertionResult rerun_loses_nothing(const DiskState& state, const Bytes& legacy, const Bytes& conversion) {
  ScratchFolder folder;
  if (state.old_file) folder.write("users.dat", legacy);
  if (state.old_hidden) folder.write("users.dat.removing", legacy);
  if (state.new_file) folder.write("users091.dat", *state.new_file);
  if (state.earlier_hidden) folder.write("users091.dat.removing", Bytes(100, 0));
  TerminalOptions options;
  options.folder = folder.path();
  options.typed_ahead = "1";
  TerminalSession tool(options);
  const int status = tool.wait_exit();
  const bool complete = folder.exists("users091.dat") && folder.read("users091.dat") == conversion;
  if (status == 0 && complete && !folder.exists("users.dat")) return ::testing::AssertionSuccess();
  if (status == 39 && state.old_file && folder.read("users.dat") == legacy && folder.exists("users091.dat") &&
      folder.read("users091.dat") == *state.new_file) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the rerun ended with " << status
                                       << (complete ? "" : ", users091.dat incomplete")
                                       << (folder.exists("users.dat") ? ", users.dat still there" : "") << "\n"
                                       << tool.screen();
}

TEST(PowerCut, AtAnyPointOfARunLosesNoRecordAndDoneIsFinal) {
  const struct {
    const char* what;
    std::size_t records;
    std::size_t earlier_records;  // an earlier run's, and a torn one; 0 for none
    std::vector<std::string> strace_options;
  } runs[] = {
      {"a fresh run", 2500, 0, {}},  // several writes of the new file
      {"over an earlier run's records", 2500, 100, {}},
      // Past two asks to write behind, traced in every thread: the pages
      // dropped behind the work are points to cut at too.
      {"a run that drops pages behind it", 12000, 0, {"-f"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    const Bytes legacy = legacy_records(r.records);
    const Bytes conversion = converted(legacy);
    std::optional<Bytes> before;
    if (r.earlier_records > 0) {
      before = Bytes(conversion.begin(),
                     conversion.begin() + static_cast<std::ptrdiff_t>(r.earlier_records * kUserRecord091Size + 300));
    }
    ScratchFolder folder;
    folder.write("users.dat", legacy);
    if (before) folder.write("users091.dat", *before);
    const TracedRun run = run_traced(folder, "", r.strace_options);
    ASSERT_EQ(run.status, 0) << run.trace;
    const std::vector<Operation> ops = operations_of(run.trace, folder.real_path());
    ASSERT_GE(ops.size(), before ? 10u : 8u) << run.trace;
    if (!r.strace_options.empty()) {
      ASSERT_TRUE(std::any_of(ops.begin(), ops.end(), [](const Operation& op) { return op.kind == Kind::kDropPages; }))
          << run.trace;
    }

    std::set<DiskState> judged;
    for (std::size_t done = 0; done <= ops.size(); ++done) {
      SCOPED_TRACE("power cut after " + std::to_string(done) + " of " + std::to_string(ops.size()) + " operations");
      for (const DiskState& state : states_after(ops, done, before, conversion)) {
        // After the last operation the run has shown "Done".
        ASSERT_TRUE(nothing_lost(state, conversion, done == ops.size()));
        if (judged.insert(state).second) {
          ASSERT_TRUE(rerun_loses_nothing(state, legacy, conversion));
        }
      }
    }
  }
}

}  // namespace
