// The check's facts on Windows: the file's identity and names from a handle
// that asks for no access, its owner and group, free space, and whether the
// conversion's named mutex is held. What a run would do is the rehearsal's.
#include "runtime/file_facts.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>

#include "runtime/os_error.h"
#include "system_answers.h"
#include "wide_name.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The tool's text is UTF-8, whatever the system's code pages.
std::string narrow(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

// An account as Windows names it (DOMAIN\name), or its SID where it has no
// name here.
std::string account_of(PSID sid) {
  wchar_t account[256];
  wchar_t domain[256];
  DWORD account_size = sizeof account / sizeof account[0];
  DWORD domain_size = sizeof domain / sizeof domain[0];
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, account, &account_size, domain, &domain_size, &use) != 0) {
    return domain[0] != 0 ? narrow(domain) + "\\" + narrow(account) : narrow(account);
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == 0) return "";
  std::string named = narrow(text);
  ::LocalFree(text);
  return named;
}

// The file's owner and group from a handle that may read its security
// descriptor only.
void find_owner(const char* name, FileFacts& f) {
  f.numbered_owner = false;
  const HANDLE h = ::CreateFileW(wide_name(name).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  PSID owner = nullptr;
  PSID group = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner, &group,
                        nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
    if (owner != nullptr) f.owner_name = account_of(owner);
    if (group != nullptr) f.group_name = account_of(group);
    ::LocalFree(descriptor);
  }
  ::CloseHandle(h);
}

}  // namespace

FileFacts facts_of(const char* name) {
  FileFacts f;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(wide_name(name).c_str(), GetFileExInfoStandard, &data) == 0) {
    const unsigned long err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      f.lookup_code = code_for_os_error(err, IoKind::kOther);
    return f;
  }
  f.exists = true;
  f.names = 1;
  f.size = static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  f.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  // Which file it is, as the run compares them: a second name of users.dat
  // under users091.dat is the same volume and file index.
  const HANDLE h = ::CreateFileW(wide_name(name).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  // What the entry is, as the run's open decides it: only a name
  // surrogate's reparse point makes it a link.
  FILE_ATTRIBUTE_TAG_INFO tag{data.dwFileAttributes, 0};
  if (h != INVALID_HANDLE_VALUE) {
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) == 0) {
      tag = FILE_ATTRIBUTE_TAG_INFO{data.dwFileAttributes, 0};
    }
    if (::GetFileInformationByHandle(h, &info) != 0) {
      f.device = info.dwVolumeSerialNumber;
      f.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
      f.names = info.nNumberOfLinks;
    }
    ::CloseHandle(h);
  }
  const EntryKind kind = entry_kind(tag.FileAttributes, tag.ReparseTag);
  f.link = kind == EntryKind::kLink;
  f.folder = kind == EntryKind::kFolder;
  f.plain = !f.link && !f.folder;
  find_owner(name, f);
  return f;
}

FolderFacts facts_of_folder_of(const char* name) {
  FolderFacts f;
  const std::wstring folder = directory_of(wide_name(name));
  ULARGE_INTEGER free_bytes{};
  if (::GetDiskFreeSpaceExW(folder.c_str(), &free_bytes, nullptr, nullptr) != 0) {
    f.free_bytes = static_cast<std::int64_t>(free_bytes.QuadPart);
  }
  // A run holds the mutex named for the folder's identity until it ends;
  // the mutex exists only while some run has it open.
  const std::wstring mutex_name = lock_name_for_folder_of(name);
  if (mutex_name.empty()) return f;
  const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str());
  if (mutex != nullptr) {
    f.held_by_another = 1;
    ::CloseHandle(mutex);
  } else {
    f.held_by_another = ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
  }
  return f;
}

int opened_elsewhere(const FileFacts&, std::string&, bool&) { return -1; }

std::string current_folder() {
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring wide(length, L'\0');
  if (length == 0 || ::GetCurrentDirectoryW(length, wide.data()) != length - 1) return "";
  return narrow(wide.c_str());
}
