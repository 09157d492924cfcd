// A fresh folder for one test, removed afterwards, with helpers for the
// files in it. Open to every user, so that a tool run as nobody can work in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class ScratchFolder {
 public:
  ScratchFolder();
  // The same below `parent` (another file system, say) instead of the
  // temporary folder.
  explicit ScratchFolder(const std::string& parent);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string real_path() const;  // the path with links resolved, as the kernel reports it
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const Bytes& bytes, mode_t mode = 0644) const;
  Bytes read(const std::string& name) const;
  static Bytes read_path(const std::string& path);
  bool exists(const std::string& name) const;
  mode_t mode(const std::string& name) const;  // permission bits
  // Waits (up to 10 s) until the file exists and is not empty: a run has
  // begun writing it.
  bool wait_until_not_empty(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file as text; empty when it cannot be read.
std::string file_text(const std::string& path);

// `count` legacy records of plausible, distinct content.
Bytes legacy_records(std::size_t count);
