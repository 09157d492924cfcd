// A file name as the tool gives it (8-bit, the process's code page) in the
// wide form that the Win32 file calls take.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring wide_name(const char* name) {
  const int length = ::MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), length);
  wide.resize(wide.size() - 1);  // the terminating null
  return wide;
}

// The folder that holds the name.
inline std::wstring folder_of(const std::wstring& name) {
  const auto slash = name.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  if (slash == 0) return name.substr(0, 1);
  return name.substr(0, slash);
}

// The named mutex that a run holds for the folder of `name`, by the
// folder's volume and file index (file_system.cpp): the run takes it, the
// pre-flight check looks for it. Empty where the folder cannot be identified.
std::wstring lock_name_for_folder_of(const char* name);
