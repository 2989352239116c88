// Starts kvchild (built beside the test program) and waits for it.
#pragma once

#include <windows.h>

#include <string>

#include "loaded_plugin.h"
#include "scoped.h"

namespace child {

// The child's exit code, or -1 when it could not be started or did not end. A child that went to
// open a window ends with 4 and names the window on the standard error it shares with the test.
inline int Run(const std::wstring& arguments) {
  std::wstring line = L"\"" + testhost::ProgramFolder() + L"\\kvchild.exe\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace child
