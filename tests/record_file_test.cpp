#include "runtime/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "runtime/pending_code.h"
#include "tests/support/scratch_folder.h"

namespace {

constexpr std::uint16_t kSize = 440;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A code left by an earlier test would otherwise be taken for a failure of this one, since a
    // successful call does not clear it.
    last_io_result();
    name_ = folder_.file("users.dat");
    bind_file(file_, name_.c_str());
  }
  void TearDown() override {
    // Closing a handle that is not open is itself a failure, hence the test of is_open; the code
    // the close may leave is then cleared.
    if (file_.is_open) close_handle(file_);
    last_io_result();
  }
  // A failed ASSERT here returns from this helper and not from the test, which goes on with a
  // closed handle and a failure already recorded.
  void open_with(const Bytes& content) {
    folder_.write("users.dat", content);
    open_existing(file_, kSize);
    ASSERT_EQ(last_io_result(), 0);
  }

  // Members are destroyed in reverse order: the handle first, then the name it was bound with, and
  // the folder last. Keep this order, so that the name outlives the handle.
  ScratchFolder folder_;
  std::string name_;
  RecordFile file_;
};

TEST_F(RecordFileTest, CountsWholeRecordsOnlyAndKeepsThePosition) {
  // The count rounds down: 1000 bytes are two records of 440 with 120 bytes over, and 439 bytes
  // are none.
  const struct {
    std::size_t bytes;
    RecordIndex records;
  } cases[] = {{0, 0}, {439, 0}, {440, 1}, {1000, 2}, {880, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    folder_.write("users.dat", Bytes(c.bytes, 7));
    open_existing(file_, kSize);
    EXPECT_EQ(record_count(file_), c.records);
    EXPECT_EQ(last_io_result(), 0);
    close_handle(file_);
  }

  const Bytes three = legacy_records(3);
  open_with(three);
  // The position is put on record 1 before counting. If the count moved it, the fetch below would
  // not return bytes 440 to 879.
  seek_record(file_, 1);
  EXPECT_EQ(record_count(file_), 3);
  Bytes record(kSize);
  fetch_record(file_, record.data());
  EXPECT_EQ(last_io_result(), 0);
  EXPECT_EQ(record, Bytes(three.begin() + kSize, three.begin() + std::ptrdiff_t{2} * kSize));
}

TEST_F(RecordFileTest, FetchAndStoreAdvanceRecordByRecord) {
  open_with(legacy_records(2));
  Bytes first(kSize);
  Bytes second(kSize);
  fetch_record(file_, first.data());
  fetch_record(file_, second.data());
  EXPECT_EQ(last_io_result(), 0);
  const Bytes both = legacy_records(2);
  EXPECT_EQ(second, Bytes(both.begin() + kSize, both.end()));

  const Bytes replacement(kSize, 0x5A);
  // The two fetches left the position at record 2, the end of the file. From record 1, the first
  // store overwrites bytes 440 to 879 and the second lands at 880, so the count goes from 2 to 3.
  seek_record(file_, 1);
  store_record(file_, replacement.data());
  store_record(file_, replacement.data());  // appends a third record
  EXPECT_EQ(last_io_result(), 0);
  EXPECT_EQ(record_count(file_), 3);
  close_handle(file_);
  const Bytes on_disk = folder_.read("users.dat");
  EXPECT_EQ(Bytes(on_disk.begin(), on_disk.begin() + kSize), first);
  EXPECT_EQ(Bytes(on_disk.begin() + kSize, on_disk.begin() + std::ptrdiff_t{2} * kSize), replacement);
  EXPECT_EQ(Bytes(on_disk.begin() + std::ptrdiff_t{2} * kSize, on_disk.end()), replacement);
}

// Reads are served from a window much larger than a record: records that
// straddle its edge, reads in any order, and reads after a write to the same
// file must all see the file as it is.
TEST_F(RecordFileTest, FetchSeesTheFileAsItIsInAnyOrderAndAfterAStore) {
  const std::size_t count = 400;  // several windows' worth
  const Bytes all = legacy_records(count);
  open_with(all);
  Bytes record(kSize);
  auto expect_record = [&](std::size_t n, const Bytes& expected) {
    seek_record(file_, static_cast<RecordIndex>(n));
    fetch_record(file_, record.data());
    ASSERT_EQ(last_io_result(), 0) << "record " << n;
    ASSERT_EQ(record, expected) << "record " << n;
  };
  auto original = [&](std::size_t n) {
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(n * kSize),
                 all.begin() + static_cast<std::ptrdiff_t>((n + 1) * kSize));
  };
  for (std::size_t n = 0; n < count; ++n) expect_record(n, original(n));
  // The counter is unsigned, so it is tested before it is lowered: the body sees 399 down to 0 and
  // never a wrapped value.
  for (std::size_t n = count; n-- > 0;) expect_record(n, original(n));

  const Bytes replacement(kSize, 0x6B);
  // Reading record 10 first may bring 11 and 12 into the read window before the store changes the
  // file. A window not refreshed or dropped would then still show the old record 11.
  expect_record(10, original(10));
  seek_record(file_, 11);
  store_record(file_, replacement.data());
  expect_record(11, replacement);
  expect_record(12, original(12));
}

TEST_F(RecordFileTest, FetchPastTheEndOrOfAPartialRecordFailsWith100) {
  Bytes partial = legacy_records(1);
  // 540 bytes: a whole record 0 and 100 bytes of record 1. Record 5 would start at 2200, so its
  // fetch finds nothing, while that of record 1 finds too little; both give the same code.
  partial.resize(kSize + 100, 1);
  open_with(partial);
  Bytes record(kSize);
  seek_record(file_, 5);  // past the end is accepted
  EXPECT_EQ(last_io_result(), 0);
  fetch_record(file_, record.data());
  EXPECT_EQ(last_io_result(), kShortRead);
  seek_record(file_, 1);
  fetch_record(file_, record.data());
  EXPECT_EQ(last_io_result(), kShortRead);
}

// The new file is created, never taken over: whatever already stands
// under the name (a file, a link, even one that leads nowhere) fails it and
// stays as it was, and a link's target is never created or touched.
TEST_F(RecordFileTest, CreateFileLikeMakesANewFileWithTheModelsBitsAndNeverTakesOverAName) {
  folder_.write("users.dat", legacy_records(1), 0640);
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  const std::string new_name = folder_.file("new.dat");
  RecordFile created;
  bind_file(created, new_name.c_str());
  // The size passed here need not be the model's: the model is open with records of 440 bytes and
  // lends its permission bits.
  create_file_like(created, 842, file_);
  ASSERT_EQ(last_io_result(), 0);
  EXPECT_EQ(folder_.mode("new.dat"), 0640u);
  EXPECT_EQ(record_count(created), 0);
  close_handle(created);

  const Bytes kept = legacy_records(2);
  folder_.write("target.dat", kept, 0600);
  // Each row puts something else under its own name before the create. The link targets are
  // relative, so they resolve inside the scratch folder.
  const std::pair<const char*, std::function<void(const std::string&)>> taken[] = {
      {"a-plain-file", [&](const std::string& name) { folder_.write(name, kept); }},
      {"a-link-to-a-file",
       [&](const std::string& name) { ASSERT_EQ(::symlink("target.dat", folder_.file(name).c_str()), 0); }},
      {"a-link-to-nothing",
       [&](const std::string& name) { ASSERT_EQ(::symlink("nowhere.dat", folder_.file(name).c_str()), 0); }},
  };
  for (const auto& [what, plant] : taken) {
    SCOPED_TRACE(what);
    plant(what);
    const std::string name = folder_.file(what);
    bind_file(created, name.c_str());
    create_file_like(created, 842, file_);
    EXPECT_EQ(last_io_result(), kHoldsOtherData);
    EXPECT_FALSE(created.is_open);
  }
  // Mode 0600 differs from the model's 0640, so a create that followed the link and set the bits
  // would show here even if the content survived.
  EXPECT_EQ(folder_.read("target.dat"), kept);
  EXPECT_EQ(folder_.mode("target.dat"), 0600u);
  EXPECT_FALSE(folder_.exists("nowhere.dat"));
}

// What stands under a name is taken as it is: a link is never followed, and
// what holds no records is told apart from what cannot be opened.
TEST_F(RecordFileTest, OpensTellLinksFoldersAndOtherFilesApartWithoutFollowingALink) {
  folder_.write("data.dat", legacy_records(1));
  ASSERT_EQ(::symlink("data.dat", folder_.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.dat", folder_.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(folder_.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(folder_.file("fifo").c_str(), 0600), 0);
  // A name counts as free when nothing stands there, which includes a path below a plain file; a
  // dangling link still occupies its name. An ordinary open of a fifo for reading waits for a
  // writer, so a call that did not avoid this would hang the test.
  const struct {
    const char* name;
    std::uint16_t code;
    bool free;
  } cases[] = {{"link", kSymbolicLink, false},   {"dangling", kSymbolicLink, false}, {"folder", kIsFolder, false},
               {"fifo", kNotPlainFile, false},   {"missing", ENOENT, true},          {"data.dat", 0, false},
               {"data.dat/below", ENOTDIR, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder_.file(c.name);
    for (const bool writing : {false, true}) {
      RecordFile file;
      bind_file(file, name.c_str());
      writing ? open_existing(file, kSize) : open_for_reading(file, kSize);
      EXPECT_EQ(last_io_result(), c.code) << (writing ? "for writing" : "for reading");
      EXPECT_EQ(file.is_open, c.code == 0);
      if (file.is_open) close_handle(file);
      // Asked after the code was taken, so the next check shows that the question leaves no code
      // behind, even for a missing name.
      EXPECT_EQ(name_is_free(file), c.free);
      EXPECT_EQ(last_io_result(), 0);
    }
  }
}

TEST_F(RecordFileTest, AFileWithASecondNameIsNotItsSoleName) {
  open_with(legacy_records(1));
  require_sole_name(file_);
  EXPECT_EQ(last_io_result(), 0);
  // The second name is made while the handle is open, so a link count remembered from the open
  // would miss it.
  ASSERT_EQ(::link(name_.c_str(), folder_.file("second-name").c_str()), 0);
  require_sole_name(file_);
  EXPECT_EQ(last_io_result(), kLinkedFile);
}

// A sparse file's holes are passed over: only the records that hold data,
// then the end.
TEST_F(RecordFileTest, TheNextRecordWithDataPassesOverAHole) {
  constexpr RecordIndex kFar = 200000;  // 88 MB into the file, far beyond any block
  folder_.write("users.dat", legacy_records(1));
  {
    // Opened without O_TRUNC, so record 0 stays. Writing far past the end leaves the hole between
    // byte 440 and byte 88,000,000.
    const int fd = ::open(name_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Bytes record = legacy_records(1);
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(), static_cast<off_t>(kFar * kSize)), kSize);
    ::close(fd);
  }
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  EXPECT_EQ(next_record_with_data(file_, 0), 0);
  const RecordIndex next = next_record_with_data(file_, 1);
  // A file system that does not tell its holes answers the record asked for.
  EXPECT_TRUE(next == 1 || next == kFar) << next;
  if (next == kFar) {
    // Nothing follows record kFar. The answer may not lie before the record asked for, or a caller
    // stepping forward would go back.
    EXPECT_GE(next_record_with_data(file_, kFar + 1), kFar + 1);
  }
  EXPECT_EQ(last_io_result(), 0);
}

// Up to a record: a whole one, the bytes of a torn last one, then nothing.
TEST_F(RecordFileTest, FetchUpToARecordReadsATornLastRecordAndThenNothing) {
  const Bytes bytes = legacy_records(2);
  // 780 bytes remain, so the calls return 440, 340 and 0. Unlike fetch_record, a short or empty
  // read leaves no code pending here.
  open_with(Bytes(bytes.begin(), bytes.end() - 100));
  Bytes record(kSize);
  EXPECT_EQ(fetch_up_to_record(file_, record.data()), kSize);
  EXPECT_EQ(fetch_up_to_record(file_, record.data()), kSize - 100);
  EXPECT_TRUE(std::equal(record.begin(), record.end() - 100, bytes.begin() + kSize));
  EXPECT_EQ(fetch_up_to_record(file_, record.data()), 0);
  EXPECT_EQ(last_io_result(), 0);
}

TEST_F(RecordFileTest, OpenOfAMissingFileFailsAndLeavesTheHandleClosed) {
  open_existing(file_, kSize);
  EXPECT_EQ(last_io_result(), ENOENT);
  EXPECT_FALSE(file_.is_open);
}

TEST_F(RecordFileTest, EveryOperationOnAClosedHandleFailsWith103) {
  Bytes record(kSize);
  RecordFile other;
  const std::string other_name = folder_.file("other.dat");
  bind_file(other, other_name.c_str());
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"close_handle", [&] { close_handle(file_); }},
      {"fetch_record", [&] { fetch_record(file_, record.data()); }},
      {"store_record", [&] { store_record(file_, record.data()); }},
      {"seek_record", [&] { seek_record(file_, 0); }},
      {"record_count", [&] { record_count(file_); }},
      {"sync_file", [&] { sync_file(file_); }},
      {"fetch_up_to_record", [&] { fetch_up_to_record(file_, record.data()); }},
      {"require_sole_name", [&] { require_sole_name(file_); }},
      {"erase_file", [&] { erase_file(file_, kChangedDuringRun); }},
      {"reserve_records", [&] { reserve_records(file_, 1); }},
      {"watch_for_writers", [&] { watch_for_writers(file_); }},
      {"create_file_like, of a model that is not open", [&] { create_file_like(other, kSize, file_); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    operation();
    EXPECT_EQ(last_io_result(), kNotOpen);
  }
  EXPECT_FALSE(folder_.exists("users.dat"));  // a store on a closed handle created nothing
  EXPECT_FALSE(folder_.exists("other.dat"));
}

TEST_F(RecordFileTest, CloseLeavesTheHandleClosedEvenWhenItFails) {
  open_with(legacy_records(1));
  // The descriptor gone behind the handle's back: found by the file it leads to.
  const std::string target = std::filesystem::canonical(name_).string();
  bool closed = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    // An entry that cannot be read gives an empty path, which does not match and is passed over.
    if (std::filesystem::read_symlink(entry.path(), ignored).string() != target) continue;
    closed = ::close(std::stoi(entry.path().filename().string())) == 0;
    break;
  }
  ASSERT_TRUE(closed);
  // Open nothing between the close above and this one: the freed descriptor number could be given
  // out again, and close_handle would then close the newcomer instead of failing with EBADF.
  close_handle(file_);
  EXPECT_EQ(last_io_result(), EBADF);
  EXPECT_FALSE(file_.is_open);
}

// Only the open file itself is removed: a file put under its name meanwhile
// (a newer one renamed over it, another exchanged with it) stays as it
// stands, and so does the open file's own data under a name it was moved to.
TEST_F(RecordFileTest, EraseRemovesOnlyTheOpenFileAndClosesTheHandle) {
  const Bytes ours = legacy_records(1);
  const Bytes newer = legacy_records(2);
  const struct {
    const char* what;
    std::function<void()> meanwhile;
    std::uint16_t code;
    bool newer_stays;  // under the name
  } cases[] = {
      {"nothing", [] {}, 0, false},
      {"a newer file renamed over it",
       [&] {
         folder_.write("newer.dat", newer);
         ASSERT_EQ(::rename(folder_.file("newer.dat").c_str(), name_.c_str()), 0);
       },
       kChangedDuringRun, true},
      {"moved away", [&] { ASSERT_EQ(::rename(name_.c_str(), folder_.file("moved.dat").c_str()), 0); },
       kChangedDuringRun, false},
      // A name of the run's own that the account took first is passed over.
      {"its private name taken", [&] { folder_.write("users.dat.removing", newer); }, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_with(ours);
    c.meanwhile();
    erase_file(file_, kChangedDuringRun);
    EXPECT_EQ(last_io_result(), c.code);
    EXPECT_FALSE(file_.is_open);
    EXPECT_EQ(folder_.exists("users.dat"), c.newer_stays);
    if (c.newer_stays) {
      EXPECT_EQ(folder_.read("users.dat"), newer);
    }
    if (folder_.exists("moved.dat")) {
      EXPECT_EQ(folder_.read("moved.dat"), ours);
    }
    if (folder_.exists("users.dat.removing")) {
      EXPECT_EQ(folder_.read("users.dat.removing"), newer);
    }
    for (const char* name : {"users.dat", "moved.dat", "users.dat.removing"}) ::unlink(folder_.file(name).c_str());
  }
}

// What the syncs do reach the disk only the traced run shows; here, that the
// folder synced is the one that holds the name, wherever the name points.
TEST_F(RecordFileTest, TheFolderSyncedIsTheOneThatHoldsTheName) {
  // The handles are never opened and the first name does not exist: what counts is the part before
  // the last slash, or the current folder without one. The last row needs users.dat to be a plain
  // file, so that it stands where a folder should.
  const struct {
    std::string name;
    std::uint16_t code;
  } cases[] = {{"name-in-the-current-folder", 0},
               {folder_.file("users.dat"), 0},
               {folder_.file("no-such-folder/users.dat"), ENOENT},
               {folder_.file("users.dat/users091.dat"), ENOTDIR}};
  folder_.write("users.dat", legacy_records(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFile file;
    bind_file(file, c.name.c_str());
    sync_folder(file);
    EXPECT_EQ(last_io_result(), c.code);
  }
}

TEST(PendingCode, OnlyLastIoResultClearsItAndAFailureReplacesIt) {
  ScratchFolder folder;
  const std::string missing = folder.file("missing.dat");
  RecordFile file;
  last_io_result();

  bind_file(file, missing.c_str());
  open_existing(file, kSize);  // fails: ENOENT pending
  close_handle(file);          // fails: 103 replaces it
  EXPECT_EQ(pending_code(), kNotOpen);

  folder.write("present.dat", legacy_records(1));
  const std::string present = folder.file("present.dat");
  bind_file(file, present.c_str());
  open_existing(file, kSize);  // succeeds: the code stays
  EXPECT_EQ(pending_code(), kNotOpen);
  EXPECT_EQ(last_io_result(), kNotOpen);
  EXPECT_EQ(last_io_result(), 0);
  close_handle(file);
}

}  // namespace
