// What the check describes, beside the run it rehearses: a file's kind,
// size, owner, bits and access list, its folder's space and lock, and
// whether another process has it open. Facts only, found without opening
// anything for writing: what a run would do is the rehearsal's to say.
#pragma once

#include <cstdint>
#include <string>

struct FileFacts {
  bool exists = false;  // something stands under the name (links not followed)
  bool link = false;    // a symbolic link, which a run never follows
  bool plain = false;
  bool folder = false;
  std::int64_t size = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::string owner_name;  // empty where the system has no name for it
  std::string group_name;
  // Owner and group are numbers (uid and gid); where not (Windows' SIDs,
  // named by the names, or by the SID where they have none) the names say all.
  bool numbered_owner = true;
  std::uint32_t mode = 0;    // permission bits
  std::uint64_t device = 0;  // which file it is
  std::uint64_t inode = 0;
  std::uint64_t names = 0;        // how many names (hard links) the file has
  std::uint16_t lookup_code = 0;  // the failure code of looking the name up, 0 for none (absent is no failure)
  // Its access list beyond the bits, as "user:NAME:rw-,mask::r--" (the
  // owner's, group's and others' entries are the bits); empty for none.
  std::string access_list;
};

FileFacts facts_of(const char* name);

struct FolderFacts {
  bool sticky = false;           // only a file's owner (or the folder's, or root) may remove it there
  std::int64_t free_bytes = -1;  // for this user; -1 when unknown
  int held_by_another = -1;      // the conversion lock: 1 held, 0 free, -1 unknown
  std::string holder;            // who holds it, as "process 1234 (name)", where the system says
};

// The folder the process runs in, as an absolute path ("" when the system
// will not say).
std::string current_folder();

// The folder that holds `name`.
FolderFacts facts_of_folder_of(const char* name);

// Whether a process other than this one has the file open: 1 yes, 0 no, -1
// when the system does not let this user see every process's files. With 1,
// `holders` names them ("process 1234 (name)", a stopped one so marked,
// several with commas); `conversion` is set when one of them is this tool.
int opened_elsewhere(const FileFacts& file, std::string& holders, bool& conversion);
