// What the Windows checks need of a file that the console cannot show:
//
//   file_probe.exe acl FILE          prints the file's access list (SDDL)
//   file_probe.exe set-acl FILE SDDL gives the file that access list, protected
//   file_probe.exe hold FILE MODE TRIGGER
//                                    holds FILE open until TRIGGER appears:
//                                    MODE "writer" (read and write, sharing
//                                    reading and writing, as the product) or
//                                    "indexer" (reading, sharing everything,
//                                    deletion included, as an indexer or an
//                                    antivirus); writes FILE.held once it has it
//   file_probe.exe scan FILE CONVERTED
//                                    holds FILE open for reading (sharing
//                                    reading and writing, not deletion) until
//                                    a moment after a run converting into
//                                    CONVERTED has closed it, as a scanner
//                                    that opens a file just closed; writes
//                                    FILE.held once it has it
//   file_probe.exe manifest EXE      prints EXE's manifest (resource 1)
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int print_acl(const wchar_t* file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return 2;
  }
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr) == 0) {
    return 3;
  }
  std::wprintf(L"%ls\n", text);
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return 0;
}

int set_acl(const wchar_t* file, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr) == 0) {
    return 2;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  return set == ERROR_SUCCESS ? 0 : 3;
}

void mark_held(const wchar_t* file) {
  const std::wstring held = std::wstring(file) + L".held";
  const HANDLE mark = ::CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (mark != INVALID_HANDLE_VALUE) ::CloseHandle(mark);
}

int hold(const wchar_t* file, const wchar_t* mode, const wchar_t* trigger) {
  const bool writer = std::wcscmp(mode, L"writer") == 0;
  const DWORD access = writer ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD share =
      writer ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE h = ::CreateFileW(file, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  mark_held(file);
  while (::GetFileAttributesW(trigger) == INVALID_FILE_ATTRIBUTES) ::Sleep(20);
  ::CloseHandle(h);
  return 0;
}

// Whether another handle (the run's, which shares reading only) keeps an
// open for writing out.
bool held_by_a_writer(const wchar_t* file) {
  const HANDLE writer =
      ::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return true;
  ::CloseHandle(writer);
  return false;
}

// Whether `file` exists and holds data.
bool has_data(const wchar_t* file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return ::GetFileAttributesExW(file, GetFileExInfoStandard, &data) != 0 &&
         (data.nFileSizeLow | data.nFileSizeHigh) != 0;
}

// Once the run is converting (`converted` has data) and has closed `file`
// again, its delete meets this hold, which is let go 200 ms later.
int scan(const wchar_t* file, const wchar_t* converted) {
  const HANDLE h =
      ::CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  mark_held(file);
  while (!has_data(converted)) ::Sleep(1);
  while (held_by_a_writer(file)) ::Sleep(1);
  ::Sleep(200);
  ::CloseHandle(h);
  return 0;
}

int print_manifest(const wchar_t* program) {
  const HMODULE module = ::LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return 2;
  const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
  if (loaded == nullptr) return 3;
  std::fwrite(::LockResource(loaded), 1, ::SizeofResource(module, found), stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"acl") == 0) return print_acl(argv[2]);
  if (argc == 4 && std::wcscmp(argv[1], L"set-acl") == 0) return set_acl(argv[2], argv[3]);
  if (argc == 5 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::wcscmp(argv[1], L"scan") == 0) return scan(argv[2], argv[3]);
  if (argc == 3 && std::wcscmp(argv[1], L"manifest") == 0) return print_manifest(argv[2]);
  return 120;
}
