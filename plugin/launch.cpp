#include <string>

#include "kelvora_plugin.h"

void KelvoraPlugin::LaunchKelvora() {
  wxString commandLine(L"\"");
  bool startable;
  {
    const wxString programFolder = GetKelvoraFolder();
    commandLine += programFolder;
    // A quote in the folder would end the quoted program path early and start another program.
    startable = !programFolder.empty() && programFolder.find(L'"') == wxString::npos;
  }
  commandLine += L"\\kelvora.exe\" \"";
  commandLine += GetImportFolder();
  commandLine += L"\\illustrator.ai\"";
  if (!startable) return;

  // Started directly, not through wxExecute: that keeps a hidden window, a thread and a record in
  // this library for every program until it ends, and once the library is mapped again its
  // window class is stale and every start leaks them.
  std::wstring line = commandLine.ToStdWstring();  // CreateProcessW may write into it
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup,
                     &started)) {
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
}
