// What the tool makes of Windows's answers, over the values a real host
// gives and wine does not: reparse tags, a privilege's state, file system
// names, the errors of a lock and of another program's brief hold, the
// inheritance of an access list.
#include "runtime/windows/system_answers.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

namespace {

constexpr DWORD kFile = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kFolder = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr DWORD kCloudFiles = 0x9000301A;  // IO_REPARSE_TAG_CLOUD_3: a OneDrive placeholder
constexpr DWORD kUnixSocket = 0x80000023;  // IO_REPARSE_TAG_AF_UNIX
constexpr DWORD kAppAlias = 0x8000001B;    // IO_REPARSE_TAG_APPEXECLINK

TEST(WindowsAnswers, OnlyNameSurrogatesAreLinks) {
  const struct {
    const char* what;
    DWORD attributes;
    DWORD tag;
    EntryKind kind;
  } entries[] = {
      {"a file", kFile, 0, EntryKind::kFile},
      {"a folder", kFolder, 0, EntryKind::kFolder},
      {"a junction", kFolder | kReparse, IO_REPARSE_TAG_MOUNT_POINT, EntryKind::kLink},
      {"a folder's symbolic link", kFolder | kReparse, IO_REPARSE_TAG_SYMLINK, EntryKind::kLink},
      {"a file's symbolic link", kFile | kReparse, IO_REPARSE_TAG_SYMLINK, EntryKind::kLink},
      {"a OneDrive file", kFile | kReparse, kCloudFiles, EntryKind::kFilteredFile},
      {"a deduplicated file", kFile | kReparse, IO_REPARSE_TAG_DEDUP, EntryKind::kFilteredFile},
      {"a WOF-compressed file", kFile | kReparse, IO_REPARSE_TAG_WOF, EntryKind::kFilteredFile},
      {"a OneDrive folder", kFolder | kReparse, kCloudFiles, EntryKind::kFolder},
      // Opened through the system, which refuses it as no plain file (022).
      {"a Unix socket", kFile | kReparse, kUnixSocket, EntryKind::kFilteredFile},
      {"an app alias", kFile | kReparse, kAppAlias, EntryKind::kFilteredFile},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(entry_kind(e.attributes, e.tag), e.kind) << e.what;
  }
}

TEST(WindowsAnswers, ALockThatCannotBeHadRefusesTheRun) {
  const struct {
    const char* what;
    bool have_mutex;
    DWORD wait;
    FailureCode code;
  } answers[] = {
      {"taken", true, WAIT_OBJECT_0, kNoFailure},
      {"left by a run that ended without giving it back", true, WAIT_ABANDONED, kNoFailure},
      {"held by another run", true, WAIT_TIMEOUT, kAnotherRunHolds},
      {"the wait failed", true, WAIT_FAILED, kAnotherRunHolds},
      {"another account's, not to be opened", false, WAIT_FAILED, kAnotherRunHolds},
  };
  for (const auto& a : answers) {
    EXPECT_EQ(lock_outcome(a.have_mutex, a.wait), a.code) << a.what;
  }
}

TEST(WindowsAnswers, TheRightToGiveFilesAwayIsEnabledOnlyWhereTheTokenHoldsIt) {
  EXPECT_TRUE(right_enabled(TRUE, ERROR_SUCCESS));
  EXPECT_FALSE(right_enabled(TRUE, ERROR_NOT_ALL_ASSIGNED)) << "an account without the right";
  EXPECT_FALSE(right_enabled(FALSE, ERROR_ACCESS_DENIED)) << "a token that may not be adjusted";
}

TEST(WindowsAnswers, TheFatFamilyHoldsNoFileOf4GiB) {
  for (const wchar_t* fat : {L"FAT", L"FAT12", L"FAT16", L"FAT32", L"fat32"}) {
    EXPECT_EQ(largest_file_on(fat), 4294967295LL) << fat;
  }
  for (const wchar_t* other : {L"NTFS", L"exFAT", L"ReFS", L"UDF", L"CSVFS", L""}) {
    EXPECT_EQ(largest_file_on(other), -1);
  }
}

TEST(WindowsAnswers, OnlyAnotherProgramsHoldIsWaitedOut) {
  EXPECT_TRUE(held_briefly(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(held_briefly(ERROR_LOCK_VIOLATION));
  for (const long err : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_DELETE_PENDING, ERROR_WRITE_PROTECT}) {
    EXPECT_FALSE(held_briefly(static_cast<DWORD>(err))) << err;
  }
}

TEST(WindowsAnswers, EveryPathGetsItsLongForm) {
  const struct {
    const wchar_t* full;
    const wchar_t* long_one;
  } paths[] = {
      {L"C:\\data\\users.dat", L"\\\\?\\C:\\data\\users.dat"},
      {L"\\\\server\\share\\data\\users.dat", L"\\\\?\\UNC\\server\\share\\data\\users.dat"},
      {L"\\\\?\\C:\\data\\users.dat", L"\\\\?\\C:\\data\\users.dat"},
      {L"\\\\?\\UNC\\server\\share\\users.dat", L"\\\\?\\UNC\\server\\share\\users.dat"},
      {L"\\\\.\\C:\\users.dat", L"\\\\.\\C:\\users.dat"},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(long_form(p.full), p.long_one);
  }
}

// The access list set on the new file for users.dat's, in SDDL.
std::wstring list_set_for(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR given = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &given, nullptr) == 0) {
    return L"(no such list)";
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(given, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(given, &control, &revision);
  std::vector<unsigned char> storage;
  bool failed = false;
  const PACL set = list_to_set(dacl, (control & SE_DACL_PROTECTED) != 0, storage, failed);
  std::wstring text = failed ? L"(failed)" : L"";
  SECURITY_DESCRIPTOR made{};
  ::InitializeSecurityDescriptor(&made, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&made, TRUE, set, FALSE);
  wchar_t* out = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(&made, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &out,
                                                             nullptr) != 0) {
    text += out;
    ::LocalFree(out);
  }
  ::LocalFree(given);
  return text;
}

// The new file inherits from its folder where users.dat did, and what
// users.dat was given of its own stays its own, deny entries in order.
TEST(WindowsAnswers, TheNewFileInheritsWhereTheOldOneDid) {
  const struct {
    const wchar_t* users_dat;
    const wchar_t* set;
  } lists[] = {
      {L"D:AI(A;;FA;;;SY)(A;ID;FR;;;BU)", L"D:(A;;FA;;;SY)"},
      {L"D:AI(D;;FW;;;WD)(A;;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FR;;;BU)", L"D:(D;;FW;;;WD)(A;;FA;;;SY)"},
      {L"D:AI(A;ID;FA;;;SY)(A;ID;FR;;;BU)", L"D:"},                     // all the folder's: an empty list of its own
      {L"D:P(A;;FA;;;SY)(A;;FR;;;BU)", L"D:(A;;FA;;;SY)(A;;FR;;;BU)"},  // protected: whole
  };
  for (const auto& l : lists) {
    EXPECT_EQ(list_set_for(l.users_dat), l.set) << l.users_dat;
  }
  // A null list (everyone's access) stays one.
  std::vector<unsigned char> storage;
  bool failed = true;
  EXPECT_EQ(list_to_set(nullptr, false, storage, failed), nullptr);
  EXPECT_FALSE(failed);
}

}  // namespace
