// The folder that holds a name, as a path that can be opened.
#pragma once

#include <string>

inline std::string folder_of(const char* name) {
  const std::string path(name);
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
