// A file name as the tool gives it (8-bit, the process's code page) in the
// form that the Win32 file calls take at any depth of folders: the full
// path behind \\?\, which no MAX_PATH limit applies to.
#pragma once

#include <windows.h>

#include <string>

#include "system_answers.h"

inline std::wstring wide_name(const char* name) {
  const int length = ::MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  std::wstring given(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_ACP, 0, name, -1, given.data(), length);
  given.resize(given.size() - 1);  // the terminating null
  // A relative name is the current folder's, whatever its length.
  const DWORD size = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (size == 0) return given;
  std::wstring full(size, L'\0');
  const DWORD written = ::GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
  if (written == 0 || written >= size) return given;
  full.resize(written);
  return long_form(full);
}

// The folder that holds the name: a drive's root keeps its backslash
// (\\?\C: alone would be the volume itself).
inline std::wstring folder_of(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  if (slash == 0) return name.substr(0, 1);
  std::wstring folder = name.substr(0, slash);
  if (folder.back() == L':') folder += L'\\';
  return folder;
}

// The same folder as a directory name ending in a backslash, which
// GetDiskFreeSpaceExW asks of a share's root.
inline std::wstring directory_of(const std::wstring& name) {
  std::wstring folder = folder_of(name);
  if (folder.back() != L'\\') folder += L'\\';
  return folder;
}

// The named mutex that a run holds for the folder of `name`, by the
// folder's volume and file index (file_system.cpp): the run takes it, the
// pre-flight check looks for it. Empty where the folder cannot be identified.
std::wstring lock_name_for_folder_of(const char* name);
