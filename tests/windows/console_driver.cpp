// Runs a program on a console of its own, 80 x 25 (a pseudo console), and
// lets the Linux tests drive it through standard input and output, one
// command a line, one answer a line (or a screen) each:
//
//   console_driver.exe STDOUT_FILE PROGRAM [ARGUMENT...]
//                         (STDOUT_FILE "-": the console itself)
//
//   screen                the window's cells: "cursor COLUMN ROW" (from 1),
//                         then one "row TEXT" a row (UTF-8), then "end"
//   keys VK:CHAR:ALT ...  key presses written in one go, as the console
//                         writes a paste; one alone is a key typed
//   pending               "pending N": the input events not read yet
//   break                 the break (CTRL_BREAK_EVENT), as a console delivers it
//   suspend / resume      the program's main thread stopped or let go
//   detach / attach       the driver leaves the console, so that the program
//                         is its only process, and attaches to it again
//   kill                  the program ended by its process (TerminateProcess)
//   wait MS               "exit CODE" once it has ended, "running" if not by then
//
// The screen is read from the console's own buffer (attached to it), not
// from what any terminal draws of it. The program's standard output goes
// to STDOUT_FILE.
#include <windows.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr SHORT kColumns = 80;
constexpr SHORT kRows = 25;

HANDLE g_answers = INVALID_HANDLE_VALUE;

void answer(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(g_answers, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

bool read_line(HANDLE in, std::string& line) {
  line.clear();
  char c = 0;
  DWORD read = 0;
  while (::ReadFile(in, &c, 1, &read, nullptr) != 0 && read == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return !line.empty();
}

std::string utf8_of(const wchar_t* text, int n) {
  std::string bytes(static_cast<std::size_t>(n) * 3, '\0');
  const int made =
      ::WideCharToMultiByte(CP_UTF8, 0, text, n, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(made > 0 ? static_cast<std::size_t>(made) : 0);
  return bytes;
}

void show_screen(HANDLE out) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(out, &info) == 0) {
    answer("error " + std::to_string(::GetLastError()));
    return;
  }
  const SMALL_RECT window = info.srWindow;
  answer("cursor " + std::to_string(info.dwCursorPosition.X - window.Left + 1) + " " +
         std::to_string(info.dwCursorPosition.Y - window.Top + 1));
  const int width = window.Right - window.Left + 1;
  std::vector<wchar_t> cells(static_cast<std::size_t>(width));
  for (SHORT y = window.Top; y <= window.Bottom; ++y) {
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(out, cells.data(), static_cast<DWORD>(width), COORD{window.Left, y}, &read);
    answer("row " + utf8_of(cells.data(), static_cast<int>(read)));
  }
  answer("end");
}

// "VK:CHAR:ALT" each: the virtual key, the character (a number, 0 for
// none) and 1 for Alt held; a press and a release each.
void write_keys(HANDLE in, const std::string& list) {
  std::vector<INPUT_RECORD> records;
  std::size_t at = 0;
  while (at < list.size()) {
    unsigned vk = 0;
    unsigned ch = 0;
    unsigned alt = 0;
    int used = 0;
    if (std::sscanf(list.c_str() + at, " %u:%u:%u%n", &vk, &ch, &alt, &used) != 3) break;
    at += static_cast<std::size_t>(used);
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record{};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(vk);
      record.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
      record.Event.KeyEvent.uChar.UnicodeChar = static_cast<WCHAR>(ch);
      record.Event.KeyEvent.dwControlKeyState = alt != 0 ? LEFT_ALT_PRESSED : 0;
      records.push_back(record);
    }
  }
  DWORD written = 0;
  const BOOL ok = ::WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written);
  answer(ok != 0 && written == records.size() ? "ok" : "error " + std::to_string(::GetLastError()));
}

// As a console delivers the break: a thread in the program's process at
// kernelbase.dll's CtrlRoutine (wine delivers it neither from a key nor
// through GenerateConsoleCtrlEvent).
bool deliver_break(HANDLE process) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  return routine != nullptr && ::CreateRemoteThread(process, nullptr, 0, routine,
                                                    std::bit_cast<void*>(static_cast<std::uintptr_t>(CTRL_BREAK_EVENT)),
                                                    0, nullptr) != nullptr;
}

// What the console draws for a terminal is read and dropped: nothing shows it.
DWORD WINAPI drain(void* pipe) {
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(static_cast<HANDLE>(pipe), buffer, sizeof buffer, &read, nullptr) != 0 && read > 0) {
  }
  return 0;
}

// `inheritable`: for a program started on the console the driver shares.
HANDLE open_console(const wchar_t* name, bool inheritable = false) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       inheritable ? &inherit : nullptr, OPEN_EXISTING, 0, nullptr);
}

std::wstring quoted(const wchar_t* argument) {
  std::wstring text = L"\"";
  for (const wchar_t* c = argument; *c != 0; ++c) {
    if (*c == L'"') text += L'\\';
    text += *c;
  }
  return text + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"--keep") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc < 3) return 120;
  g_answers = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE commands = ::GetStdHandle(STD_INPUT_HANDLE);

  HANDLE keys_read = nullptr;
  HANDLE keys_write = nullptr;
  HANDLE drawn_read = nullptr;
  HANDLE drawn_write = nullptr;
  if (::CreatePipe(&keys_read, &keys_write, nullptr, 0) == 0 ||
      ::CreatePipe(&drawn_read, &drawn_write, nullptr, 0) == 0) {
    return 121;
  }
  HPCON console = nullptr;
  if (FAILED(::CreatePseudoConsole(COORD{kColumns, kRows}, keys_read, drawn_write, 0, &console))) return 122;
  ::CreateThread(nullptr, 0, drain, drawn_read, 0, nullptr);

  // "-": the program's standard output is the console itself.
  const bool on_console = std::wcscmp(argv[1], L"-") == 0;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE output = on_console ? nullptr
                                   : ::CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return 123;

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list(size);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // A handle left null is the console's own.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = output;
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  if (::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) == 0 ||
      ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console,
                                  sizeof console, nullptr, nullptr) == 0) {
    return 124;
  }
  std::wstring command = quoted(argv[2]);
  for (int i = 3; i < argc; ++i) command += L" " + quoted(argv[i]);
  // A program that writes to the console and ends at once (--check) ends
  // before the driver could attach to it: the first process on the console
  // is then a keeper (this driver, waiting), and the program is started on
  // the console the driver shares with it.
  std::wstring first = command;
  if (on_console) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    first = quoted(self) + L" --keep";
  }
  PROCESS_INFORMATION program{};
  if (::CreateProcessW(nullptr, first.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &program) == 0) {
    answer("error " + std::to_string(::GetLastError()));
    return 125;
  }
  if (output != nullptr) ::CloseHandle(output);

  // Attached to the program's console, to read its cells and write its keys:
  // it can be attached to once the program has started on it.
  ::FreeConsole();
  BOOL attached = FALSE;
  for (int tries = 0; tries < 600 && attached == 0; ++tries) {
    attached = ::AttachConsole(program.dwProcessId);
    if (attached == 0) ::Sleep(50);
  }
  if (attached == 0) {
    answer("error attach " + std::to_string(::GetLastError()));
    ::TerminateProcess(program.hProcess, 126);
    return 126;
  }
  HANDLE screen = open_console(L"CONOUT$");
  HANDLE input = open_console(L"CONIN$");
  PROCESS_INFORMATION keeper{};
  if (on_console) {
    keeper = program;
    STARTUPINFOW own{};
    own.cb = sizeof own;
    own.dwFlags = STARTF_USESTDHANDLES;
    own.hStdInput = open_console(L"CONIN$", true);
    own.hStdOutput = open_console(L"CONOUT$", true);
    own.hStdError = own.hStdOutput;
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &own, &program) == 0) {
      answer("error " + std::to_string(::GetLastError()));
      ::TerminateProcess(keeper.hProcess, 125);
      return 125;
    }
  }
  answer("started " + std::to_string(program.dwProcessId));

  std::string line;
  while (read_line(commands, line)) {
    if (line == "screen") {
      show_screen(screen);
    } else if (line.rfind("keys ", 0) == 0) {
      write_keys(input, line.substr(5));
    } else if (line == "detach") {
      answer(::FreeConsole() != 0 ? "ok" : "error " + std::to_string(::GetLastError()));
    } else if (line == "attach") {
      const bool attached_again = ::AttachConsole(program.dwProcessId) != 0;
      screen = open_console(L"CONOUT$");
      input = open_console(L"CONIN$");
      answer(attached_again ? "ok" : "error " + std::to_string(::GetLastError()));
    } else if (line == "pending") {
      DWORD waiting = 0;
      ::GetNumberOfConsoleInputEvents(input, &waiting);
      answer("pending " + std::to_string(waiting));
    } else if (line == "break") {
      answer(deliver_break(program.hProcess) ? "ok" : "error " + std::to_string(::GetLastError()));
    } else if (line == "suspend") {
      answer(::SuspendThread(program.hThread) != static_cast<DWORD>(-1) ? "ok" : "error");
    } else if (line == "resume") {
      answer(::ResumeThread(program.hThread) != static_cast<DWORD>(-1) ? "ok" : "error");
    } else if (line == "kill") {
      answer(::TerminateProcess(program.hProcess, 1) != 0 ? "ok" : "error");
    } else if (line.rfind("wait ", 0) == 0) {
      const auto limit = static_cast<DWORD>(std::strtoul(line.c_str() + 5, nullptr, 10));
      DWORD code = 0;
      if (::WaitForSingleObject(program.hProcess, limit) == WAIT_OBJECT_0 &&
          ::GetExitCodeProcess(program.hProcess, &code) != 0) {
        answer("exit " + std::to_string(code));
      } else {
        answer("running");
      }
    } else {
      answer("error unknown command");
    }
  }
  // The tests are done with it: nothing outlives the driver.
  ::TerminateProcess(program.hProcess, 1);
  if (keeper.hProcess != nullptr) ::TerminateProcess(keeper.hProcess, 1);
  ::ClosePseudoConsole(console);
  return 0;
}
