// What the tool makes of what Windows answers, as functions of the answers
// alone, so that a table can try the values a real host gives and wine
// never does (reparse tags, a privilege's state, file system names, the
// errors of a lock or of another program's brief hold):
// tests/windows/system_answers_test.cpp.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/failure_codes.h"

// What a name's own entry is.
enum class EntryKind {
  kFile,          // a file, opened as it stands
  kFilteredFile,  // a file whose data a file system filter gives (opened through it)
  kFolder,
  kLink,  // leads to another name: never followed
};

// Only a name surrogate (a symbolic link, a junction, a mount point) leads
// elsewhere. Any other reparse point is a file or a folder of its own whose
// data a filter keeps: OneDrive's placeholders, deduplicated and
// WOF-compressed files.
inline EntryKind entry_kind(DWORD attributes, DWORD reparse_tag) {
  const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && IsReparseTagNameSurrogate(reparse_tag) != 0) return EntryKind::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  return reparse ? EntryKind::kFilteredFile : EntryKind::kFile;
}

// The one-conversion lock from what CreateMutexExW and the wait on it gave:
// held, or 011. A mutex that may not be opened (another account's run made
// it) or a name another kind of object took is a lock this run cannot have,
// never a run without one.
inline FailureCode lock_outcome(bool have_mutex, DWORD wait_result) {
  if (!have_mutex) return kAnotherRunHolds;
  // An abandoned mutex is one whose run ended without giving it back.
  return wait_result == WAIT_OBJECT_0 || wait_result == WAIT_ABANDONED ? kNoFailure : kAnotherRunHolds;
}

// Whether AdjustTokenPrivileges enabled the right asked for: it succeeds
// without enabling a right the token does not hold, and says so only by
// ERROR_NOT_ALL_ASSIGNED. Giving "users091.dat" the owner of "users.dat"
// takes SeRestorePrivilege: an account without it keeps the new file as its
// own, which is no failure; once the right is enabled a refusal is the
// run's failure, never passed over.
inline bool right_enabled(BOOL adjusted, DWORD last_error) { return adjusted != 0 && last_error == ERROR_SUCCESS; }

// The largest file a file system holds, by the name Windows gives it: the
// FAT family keeps a file's size in 32 bits. -1: no limit the tool knows of
// (NTFS, ReFS, exFAT, UDF, a share).
inline std::int64_t largest_file_on(const std::wstring& file_system) {
  for (const wchar_t* fat : {L"FAT", L"FAT12", L"FAT16", L"FAT32"}) {
    if (::CompareStringOrdinal(file_system.c_str(), -1, fat, -1, TRUE) == CSTR_EQUAL) return 0xFFFFFFFFLL;
  }
  return -1;
}

// Whether a failed open for the delete is another program's brief hold of
// the file (an antivirus or a backup agent scanning it just after the run's
// own close, the indexer): tried again for a moment before it is reported.
inline bool held_briefly(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION; }

// The waits between the delete's tries, in milliseconds: about four seconds
// in all, as long as such a hold lasts, and short enough that an operator
// waits for nothing else.
inline constexpr DWORD kRetryWaits[] = {1, 5, 10, 25, 50, 100, 200, 400, 800, 800, 800, 800};

// The form of a full path that the file calls take at any length (no
// MAX_PATH): a drive's path behind \\?\, a share's behind \\?\UNC\; one
// already in a device form stays as it is.
inline std::wstring long_form(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The access list to set on the new file for the list of "users.dat" and
// whether that list is protected from inheritance: a protected list whole,
// as it stands; otherwise only its own entries, the folder's inherited ones
// then coming to the new file from its folder, as they came to "users.dat"
// (so that a later change of the folder's rights reaches both). `storage`
// holds the list made; the result is nullptr for a null list (everyone's
// access, copied as it is), or nullptr with `failed` set.
inline PACL list_to_set(PACL dacl, bool protected_list, std::vector<unsigned char>& storage, bool& failed) {
  failed = false;
  if (dacl == nullptr || protected_list) return dacl;
  storage.assign(dacl->AclSize, 0);
  auto* own = reinterpret_cast<PACL>(storage.data());
  if (::InitializeAcl(own, dacl->AclSize, dacl->AclRevision) == 0) {
    failed = true;
    return nullptr;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (::GetAce(dacl, i, &entry) == 0) {
      failed = true;
      return nullptr;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERITED_ACE) != 0) continue;
    if (::AddAce(own, dacl->AclRevision, MAXDWORD, entry, header->AceSize) == 0) {
      failed = true;
      return nullptr;
    }
  }
  return own;
}
