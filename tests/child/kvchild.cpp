// Runs one of the plug-in's operations in a fresh process, which reads the user's shell folders
// as they are now:
//   kvchild import <file>   writes GetImportFolder() to file as UTF-8
//   kvchild launch          calls LaunchKelvora() as the send command does
// Exits with 4, naming it on standard error, if the operation went to open a window; with 5 if
// it could not watch for one.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include <wx/log.h>

#include "kelvora_plugin.h"
#include "scoped.h"
#include "window_refusal.h"

namespace {

int Run(const std::wstring& mode, int argc, wchar_t** argv) {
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

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const testhost::WindowRefusal refusal(
      [](const char* window) { std::fprintf(stderr, "kvchild: refused %s\n", window); });
  if (!refusal.Watching()) return 5;
  const int code = Run(argc > 1 ? argv[1] : L"", argc, argv);
  return refusal.Refused() > 0 ? 4 : code;
}
