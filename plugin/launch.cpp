#include <wx/utils.h>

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

  if (startable) wxExecute(commandLine, wxEXEC_ASYNC, nullptr, nullptr);
}
