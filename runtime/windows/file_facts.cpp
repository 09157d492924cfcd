// The pre-flight check's facts on Windows: attributes, free space, and the
// conversion's named mutex. Whether another process has users.dat open is
// not looked for: that would need opening it.
#include "runtime/file_facts.h"

#include <windows.h>

#include <string>

#include "runtime/os_error.h"
#include "wide_name.h"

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
  f.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  f.folder = !f.link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.plain = !f.link && !f.folder;
  f.names = 1;
  f.size = static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  f.mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  f.write_code = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0
                     ? code_for_os_error(ERROR_ACCESS_DENIED, IoKind::kOther)
                     : 0;
  return f;
}

FolderFacts facts_of_folder_of(const char* name) {
  FolderFacts f;
  ULARGE_INTEGER free_bytes{};
  if (::GetDiskFreeSpaceExW(folder_of(wide_name(name)).c_str(), &free_bytes, nullptr, nullptr) != 0) {
    f.free_bytes = static_cast<std::int64_t>(free_bytes.QuadPart);
  }
  return f;
}

int opened_elsewhere(const FileFacts&, std::string&, bool&) { return -1; }

std::string current_folder() {
  const DWORD length = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring wide(length, L'\0');
  if (length == 0 || ::GetCurrentDirectoryW(length, wide.data()) != length - 1) return "";
  wide.resize(length - 1);
  const int size = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  if (size > 0) ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(narrow.size() - 1);
  return narrow;
}

// A run's own open shares users.dat for reading only, so a writer there
// fails the run's open at once; nothing more is found out beforehand.
int open_for_writing_elsewhere(const char*) { return -1; }
