// The check's facts on Linux: lstat, the access list's extended attribute,
// statvfs, /proc/locks for the folder's lock, /proc/*/fd for other
// processes' open files. Nothing is opened, no name is followed as a link.
#include "runtime/file_facts.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folder_of.h"
#include "runtime/os_error.h"

namespace {

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

// The named entries and the mask of a POSIX access list, from the bytes
// Linux keeps it in (a version, then entries of a tag, the rights and an
// id, little-endian); "" for none.
std::string access_list_of([[maybe_unused]] const char* name) {
  std::string text;
#if defined(__linux__)
  const auto rights = [](unsigned perm) {
    return std::string(perm & 4 ? "r" : "-") + (perm & 2 ? "w" : "-") + (perm & 1 ? "x" : "-");
  };
  unsigned char list[8192];
  const ssize_t size = ::lgetxattr(name, "system.posix_acl_access", list, sizeof list);
  if (size < 4) return text;
  const auto at = [&](std::size_t k, int bytes) {
    unsigned value = 0;
    for (int b = bytes - 1; b >= 0; --b) value = value << 8 | list[k + static_cast<std::size_t>(b)];
    return value;
  };
  constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10;
  for (std::size_t k = 4; k + 8 <= static_cast<std::size_t>(size); k += 8) {
    const unsigned tag = at(k, 2);
    const unsigned perm = at(k + 2, 2);
    const unsigned id = at(k + 4, 4);
    std::string entry;
    if (tag == kUser) {
      const std::string who = user_name(id);
      entry = "user:" + (who.empty() ? std::to_string(id) : who) + ":" + rights(perm);
    } else if (tag == kGroup) {
      const std::string who = group_name(id);
      entry = "group:" + (who.empty() ? std::to_string(id) : who) + ":" + rights(perm);
    } else if (tag == kMask) {
      entry = "mask::" + rights(perm);
    }
    if (!entry.empty()) text += (text.empty() ? "" : ",") + entry;
  }
#endif
  return text;
}

#if defined(__linux__)
constexpr const char* kToolName = "maldrek-convert";

// A process as /proc shows it: "process 1234 (name)", ", stopped" added
// for one stopped by job control or a signal.
std::string process_named(const std::string& pid, bool& is_tool) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // "PID (COMM) STATE ...": the name may hold spaces and parentheses.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "process " + pid;
  const std::string name = line.substr(open + 1, close - open - 1);
  const char state = close + 2 < line.size() ? line[close + 2] : '?';
  is_tool = is_tool || name == kToolName;
  return "process " + pid + " (" + name + (state == 'T' || state == 't' ? ", stopped" : "") + ")";
}
#endif

}  // namespace

std::string current_folder() {
  std::vector<char> path(4096);
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) return "";
    path.resize(path.size() * 2);
  }
  return path.data();
}

FileFacts facts_of(const char* name) {
  FileFacts f;
  struct stat st {};
  if (::lstat(name, &st) != 0) {
    // Only "no such file" means absent: any other failure (a failing disk)
    // is what a run would end with.
    if (errno != ENOENT && errno != ENOTDIR)
      f.lookup_code = code_for_os_error(static_cast<unsigned long>(errno), IoKind::kOther);
    return f;
  }
  f.exists = true;
  f.link = S_ISLNK(st.st_mode);
  f.plain = S_ISREG(st.st_mode);
  f.folder = S_ISDIR(st.st_mode);
  f.size = st.st_size;
  f.owner = st.st_uid;
  f.group = st.st_gid;
  f.owner_name = user_name(st.st_uid);
  f.group_name = group_name(st.st_gid);
  f.mode = st.st_mode & 07777;
  f.device = static_cast<std::uint64_t>(st.st_dev);  // a signed int on macOS
  f.inode = st.st_ino;
  f.names = st.st_nlink;
  if (f.plain) f.access_list = access_list_of(name);
  return f;
}

FolderFacts facts_of_folder_of(const char* name) {
  FolderFacts f;
  const std::string folder = folder_of(name);
  struct stat folder_st {};
  f.sticky = ::stat(folder.c_str(), &folder_st) == 0 && (folder_st.st_mode & S_ISVTX) != 0;
  struct statvfs space {};
  if (::statvfs(folder.c_str(), &space) == 0) {
    // Root may use the blocks a file system keeps back for it, as its run
    // would.
    const auto blocks = ::geteuid() == 0 ? space.f_bfree : space.f_bavail;
    f.free_bytes = static_cast<std::int64_t>(blocks) * static_cast<std::int64_t>(space.f_frsize);
  }
#if defined(__linux__)
  // A run's lock is a flock on the folder: it shows in /proc/locks by the
  // folder's device and inode ("MAJOR:MINOR:INODE", the first two in hex).
  struct stat st {};
  std::ifstream locks("/proc/locks");
  if (::stat(folder.c_str(), &st) != 0 || !locks) return f;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  f.held_by_another = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, file;
    fields >> number >> kind >> advisory >> access >> pid >> file;
    if (kind != "FLOCK" || file != id) continue;
    f.held_by_another = 1;
    bool is_tool = false;
    f.holder = process_named(pid, is_tool);
  }
#endif
  return f;
}

// Linux's /proc; elsewhere not known.
int opened_elsewhere([[maybe_unused]] const FileFacts& file, [[maybe_unused]] std::string& holders,
                     [[maybe_unused]] bool& conversion) {
#if !defined(__linux__)
  return -1;
#else
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  const std::string self = std::to_string(::getpid());
  int answer = 0;
  bool unseen = false;
  holders.clear();
  conversion = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) {
      unseen = unseen || errno == EACCES;
      continue;
    }
    while (const dirent* fd = ::readdir(dir)) {
      struct stat st {};
      if (fd->d_name[0] == '.' || ::stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
      if (static_cast<std::uint64_t>(st.st_dev) != file.device || st.st_ino != file.inode) continue;
      answer = 1;
      holders += (holders.empty() ? "" : ", ") + process_named(pid, conversion);
      break;
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return answer == 1 ? 1 : unseen ? -1 : 0;
#endif
}
