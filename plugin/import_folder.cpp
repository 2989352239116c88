#include <wx/stdpaths.h>

#include "kelvora_plugin.h"

namespace {

// wxStandardPaths' constructor is protected; the shared instance needs an application object,
// which the plug-in never makes.
class OwnStandardPaths : public wxStandardPaths {
 public:
  OwnStandardPaths() {}
};

}  // namespace

wxString KelvoraPlugin::GetImportFolder() {
  wxString folder;
  OwnStandardPaths paths;
  folder = paths.GetUserConfigDir();
  folder.append(L"\\Kelvora\\Import", 15);
  return folder;
}
