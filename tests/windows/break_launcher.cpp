// Starts a program on this console and, once a trigger file appears,
// delivers CTRL_BREAK_EVENT to it the way a console does: a thread in its
// process at kernelbase.dll's CtrlRoutine. (wine delivers the event neither
// from the keyboard nor through GenerateConsoleCtrlEvent.) Ends with the
// program's exit code.
//
//   break_launcher.exe TRIGGER PROGRAM
#include <windows.h>

#include <bit>
#include <cstdint>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 120;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION program{};
  wchar_t command[1024];
  std::swprintf(command, sizeof command / sizeof command[0], L"\"%ls\"", argv[2]);
  if (::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &program) == 0) {
    return 121;
  }
  while (::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES &&
         ::WaitForSingleObject(program.hProcess, 20) == WAIT_TIMEOUT) {
  }
  if (::WaitForSingleObject(program.hProcess, 0) == WAIT_TIMEOUT) {
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr || ::CreateRemoteThread(program.hProcess, nullptr, 0, routine,
                                                   std::bit_cast<void*>(static_cast<std::uintptr_t>(CTRL_BREAK_EVENT)),
                                                   0, nullptr) == nullptr) {
      ::TerminateProcess(program.hProcess, 122);
    }
  }
  ::WaitForSingleObject(program.hProcess, INFINITE);
  DWORD status = 123;
  ::GetExitCodeProcess(program.hProcess, &status);
  return static_cast<int>(status);
}
