/*
 * Creates a uniquely named folder, reads, writes and inspects files in it by name, and deletes it
 * with its contents when the object goes. Also makes repeatable legacy records for tests to write
 * there. Failures to create, read or write throw, except in file_text, which returns an empty
 * text.
 */
#include "tests/support/scratch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "records/user_records.h"

ScratchFolder::ScratchFolder() : ScratchFolder(std::filesystem::temp_directory_path().string()) {}

ScratchFolder::ScratchFolder(const std::string& parent) {
  // mkdtemp replaces the X characters in this very string and creates the folder for its owner
  // alone, hence the chmod that follows.
  std::string pattern = (std::filesystem::path(parent) / "maldrek-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in " + parent);
  path_ = pattern;
  ::chmod(path_.c_str(), 0777);
}

ScratchFolder::~ScratchFolder() {
  ::chmod(path_.c_str(), 0777);  // a test may have made it read-only
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// An existing file is unlinked first, so a link of that name is replaced rather than written
// through. The mode is set after the stream has closed, so even a read-only file can be filled,
// and the umask does not alter it.
void ScratchFolder::write(const std::string& name, const Bytes& bytes, mode_t mode) const {
  const std::string full = file(name);
  ::unlink(full.c_str());
  {
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("writing " + full);
  }
  ::chmod(full.c_str(), mode);
}

std::string ScratchFolder::real_path() const {
  char resolved[PATH_MAX];
  return ::realpath(path_.c_str(), resolved) != nullptr ? resolved : path_;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ScratchFolder::read(const std::string& name) const { return read_path(file(name)); }

Bytes ScratchFolder::read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("reading " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ScratchFolder::exists(const std::string& name) const {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(file(name).c_str(), &st) == 0;
}

mode_t ScratchFolder::mode(const std::string& name) const {
  struct stat st {};
  if (::stat(file(name).c_str(), &st) != 0) throw std::runtime_error("stat " + file(name));
  return st.st_mode & 07777;
}

bool ScratchFolder::wait_until_not_empty(const std::string& name) const {
  struct stat st {};
  for (int tries = 0; tries < 2000; ++tries) {
    if (::stat(file(name).c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A fixed seed gives the same bytes on every run. Bits 16 to 23 of the state are used, as the low
// bits of such a generator repeat quickly. Afterwards the first byte of record n, its name length,
// becomes n modulo 256: record 300 gets 44.
Bytes legacy_records(std::size_t count) {
  Bytes bytes(count * kLegacyUserRecordSize);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  // Names of varying length, every one within the field.
  for (std::size_t n = 0; n < count; ++n) bytes[n * kLegacyUserRecordSize] = static_cast<std::uint8_t>(n % 256);
  return bytes;
}
