// Runs one of the plug-in's operations in a fresh process, which reads the user's shell folders
// as they are now:
//   kvchild import <file>   writes GetImportFolder() to file as UTF-8
//   kvchild launch          calls LaunchKelvora() as the send command does
#include <windows.h>
#include <shellapi.h>

#include <string>

#include <wx/log.h>

#include "kelvora_plugin.h"
#include "scoped.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  KelvoraPlugin plugin(nullptr);
  if (mode == L"import" && argc == 3) {
    const wxString folder = plugin.GetImportFolder();
    return testhost::WriteFileText(argv[2], testhost::Utf8(folder.ToStdWstring())) ? 0 : 3;
  }
  if (mode == L"launch" && argc == 2) {
    wxLogNull noLog;
    plugin.LaunchKelvora();
    return 0;
  }
  return 2;
}
