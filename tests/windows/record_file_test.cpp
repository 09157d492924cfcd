// The record files on Windows, under wine: real files in a fresh folder.
#include "runtime/record_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/pending_code.h"
#include "runtime/windows/wide_name.h"

namespace {

using Bytes = std::vector<char>;
constexpr std::uint16_t kSize = 440;

// Each test gets file_ bound to users.dat in a folder of its own, but not yet opened. write and
// read go through plain streams, so the record functions are checked against bytes they did not
// handle themselves.
class WindowsRecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("maldrek-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    name_ = (folder_ / "users.dat").string();
    bind_file(file_, name_.c_str());
    // Reading the result also clears it, so a code left by earlier work cannot fail this test's
    // first check.
    last_io_result();
  }
  void TearDown() override {
    // Closed before the folder is removed, since Windows can refuse to delete a file that is still
    // open.
    if (file_.is_open) close_handle(file_);
    last_io_result();
    std::filesystem::remove_all(folder_);
  }
  void write(const Bytes& bytes) const {
    std::ofstream out(name_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened reads as empty, the same as one of no bytes.
  Bytes read() const {
    std::ifstream in(name_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path folder_;
  std::string name_;
  RecordFile file_;
};

TEST_F(WindowsRecordFile, CountsFetchesAndStoresWholeRecords) {
  // 1000 bytes: records at 0 and 440, then 120 bytes that record_count leaves out.
  Bytes two(2 * kSize + 120);
  // The pattern repeats every 256 bytes, not every 440, so the records differ: record 0 starts
  // with 0, record 1 with 8 (3080 modulo 256). A seek to the wrong record would show.
  for (std::size_t k = 0; k < two.size(); ++k) two[k] = static_cast<char>(k * 7);
  write(two);
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  EXPECT_EQ(record_count(file_), 2);
  Bytes record(kSize);
  seek_record(file_, 1);
  fetch_record(file_, record.data());
  EXPECT_EQ(last_io_result(), 0);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), two.begin() + kSize));
  fetch_record(file_, record.data());  // the 120 bytes after the last whole record
  EXPECT_EQ(last_io_result(), kShortRead);
  seek_record(file_, 0);
  EXPECT_EQ(fetch_up_to_record(file_, record.data()), kSize);
  const Bytes ones(kSize, 1);
  // Record 3 starts at byte 1320, past the end at 1000; storing it extends the file to 1760 bytes,
  // four records.
  seek_record(file_, 3);
  store_record(file_, ones.data());
  EXPECT_EQ(last_io_result(), 0);
  EXPECT_EQ(record_count(file_), 4);
  close_handle(file_);
  EXPECT_EQ(read().size(), 4 * kSize);
}

TEST_F(WindowsRecordFile, MissingFilesAndClosedHandlesFailWithTheirCodes) {
  open_existing(file_, kSize);
  EXPECT_EQ(last_io_result(), 2);  // ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(file_.is_open);
  EXPECT_TRUE(name_is_free(file_));
  Bytes record(kSize);
  fetch_record(file_, record.data());
  EXPECT_EQ(last_io_result(), kNotOpen);
  erase_file(file_, kChangedDuringRun);
  EXPECT_EQ(last_io_result(), kNotOpen);
  EXPECT_EQ(last_io_result(), 0);
}

// The delete takes the open file itself, and the handle with it.
TEST_F(WindowsRecordFile, EraseRemovesTheOpenFileAndClosesTheHandle) {
  write(Bytes(kSize, 3));
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  erase_file(file_, kChangedDuringRun);
  EXPECT_EQ(last_io_result(), 0);
  EXPECT_FALSE(file_.is_open);
  EXPECT_TRUE(name_is_free(file_));
  EXPECT_EQ(last_io_result(), 0);
}

// The new file is always created, never taken over: a second creation under
// its name fails as taken and leaves the file as it was.
TEST_F(WindowsRecordFile, ANewFileIsCreatedOnlyWhereNothingStands) {
  write(Bytes(kSize, 3));
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  const std::string new_name = (folder_ / "users091.dat").string();
  RecordFile created;
  bind_file(created, new_name.c_str());
  create_file_like(created, 842, file_);
  ASSERT_EQ(last_io_result(), 0);
  EXPECT_FALSE(name_is_free(created));
  require_sole_name(created);
  EXPECT_EQ(last_io_result(), 0);
  // Closed first, so the next creation meets a file that merely exists, not one held open here.
  close_handle(created);
  RecordFile again;
  bind_file(again, new_name.c_str());
  create_file_like(again, 842, file_);
  EXPECT_EQ(last_io_result(), kHoldsOtherData);
  EXPECT_FALSE(again.is_open);
  RecordFile same;
  bind_file(same, name_.c_str());
  // The source's own name is refused too; the size check below would catch a truncation.
  create_file_like(same, kSize, file_);
  EXPECT_EQ(last_io_result(), kHoldsOtherData);
  EXPECT_EQ(read().size(), kSize);
}

// The open file stays the one by its name and unchanged, and one conversion
// takes the folder's lock.
TEST_F(WindowsRecordFile, TheFileUnderItsNameAndTheFolderLock) {
  write(Bytes(kSize, 3));
  open_existing(file_, kSize);
  RecordFile again;
  bind_file(again, name_.c_str());
  // Opened while file_ still holds the same file, so the two opens must share it.
  open_for_reading(again, kSize);
  ASSERT_EQ(last_io_result(), 0);
  close_handle(again);
  require_still_named(file_);
  watch_for_writers(file_);
  require_unchanged(file_);
  EXPECT_EQ(last_io_result(), 0);
  lock_folder(file_);
  EXPECT_EQ(last_io_result(), 0);
}

// In a folder deeper than MAX_PATH, the names the tool gives reach their
// files by the folder's full path in its long form, whatever the system's
// limit for relative names.
TEST_F(WindowsRecordFile, ADeepFolderIsReachedByItsFullPath) {
  std::filesystem::path deep = folder_;
  while (deep.native().size() < 300) deep /= std::wstring(60, L'd');
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "users.dat", std::ios::binary).write(Bytes(kSize, 7).data(), kSize);
  wchar_t before[32768];
  ASSERT_NE(::GetCurrentDirectoryW(32768, before), 0u);
  ASSERT_NE(::SetCurrentDirectoryW(deep.c_str()), 0);
  EXPECT_EQ(wide_name("users091.dat"), long_form(std::filesystem::absolute(deep).wstring() + L"\\users091.dat"));
  RecordFile legacy;
  RecordFile converted;
  bind_file(legacy, "users.dat");
  bind_file(converted, "users091.dat");
  open_existing(legacy, kSize);
  create_file_like(converted, kSize, legacy);
  lock_folder(legacy);
  erase_file(legacy, kChangedDuringRun);
  close_handle(converted);
  EXPECT_EQ(last_io_result(), 0);
  ::SetCurrentDirectoryW(before);
  const std::wstring left = long_form(std::filesystem::absolute(deep).wstring());
  EXPECT_NE(::GetFileAttributesW((left + L"\\users091.dat").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetFileAttributesW((left + L"\\users.dat").c_str()), INVALID_FILE_ATTRIBUTES);
  // The folders go by their long form too, which the C++ library's removal
  // does not use.
  ::DeleteFileW((left + L"\\users091.dat").c_str());
  for (std::filesystem::path p = std::filesystem::absolute(deep); p != std::filesystem::absolute(folder_);
       p = p.parent_path()) {
    ::RemoveDirectoryW(long_form(p.wstring()).c_str());
  }
}

// The lock is a name every session sees, by the folder's volume and file
// index; one that cannot be had (here the name taken by another kind of
// object) refuses the run, never lets it go on without a lock.
TEST_F(WindowsRecordFile, ALockThatCannotBeHadIsAnotherRunsHold) {
  write(Bytes(kSize, 3));
  const HANDLE folder = ::CreateFileW(folder_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_NE(::GetFileInformationByHandle(folder, &info), 0);
  ::CloseHandle(folder);
  const std::wstring name = L"Global\\maldrek-convert-" + std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                            std::to_wstring((std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  const HANDLE squatter = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr);
  open_existing(file_, kSize);
  ASSERT_EQ(last_io_result(), 0);
  lock_folder(file_);
  EXPECT_EQ(last_io_result(), kAnotherRunHolds);
  ::CloseHandle(squatter);
}

}  // namespace
