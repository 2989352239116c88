/*
 * Carries out the menu command: saves the open document to a fixed file in the import folder and
 * starts Kelvora on it. The save parameters are filled first, then the text is counted, everything
 * is selected, text is outlined, the copy is saved and the outlining is undone. The order matters,
 * because the saved copy must contain the outlines.
 */
#include <cstring>

#include <wx/filefn.h>
#include <wx/log.h>

#include "kelvora_plugin.h"

namespace {

constexpr char kExportFileSuffix[] = "\\illustrator.ai";
constexpr char kSaveFormat[] = "Adobe Illustrator Any Format Writer";
constexpr int32_t kPlayWithoutDialogs = 3;
constexpr size_t kHostPathSize = 256;

}  // namespace

HostResult KelvoraPlugin::OnMenuGo(HostMessage* message) {
  HostActionParams params = nullptr;
  actionManagerSuite->NewActionParamValue(&params);
  if (params == nullptr) return kHostNoError;

  // Silences wxWidgets' log messages until return, such as the one for a missing file below.
  wxLogNull noLog;

  wxString exportPath = GetImportFolder();
  exportPath += wxString(kExportFileSuffix, wxConvLibc);
  // Removes the previous export, so that a failed save does not leave an old drawing to be opened.
  wxRemoveFile(exportPath);

  char hostPath[kHostPathSize];
  {
    // A path of 255 characters just fits with its terminator; 256 are refused.
    const wxScopedCharBuffer ascii = exportPath.ToAscii();
    // A cut path would name another file, and Kelvora would be started on one never written.
    if (ascii.length() >= kHostPathSize) return kHostNoError;
    std::memcpy(hostPath, ascii.data(), ascii.length() + 1);
  }

  const HostActionManagerSuite* actions = actionManagerSuite;
  actions->AVPSetString(params, HOST_FOURCC('n', 'a', 'm', 'e'), hostPath);
  actions->AVPSetString(params, HOST_FOURCC('f', 'r', 'm', 't'), kSaveFormat);
  actions->AVPSetInteger(params, HOST_FOURCC('c', 'r', 't', 'r'), 6);
  actions->AVPSetInteger(params, HOST_FOURCC('e', 'x', 't', '.'), 0);
  actions->AVPSetInteger(params, HOST_FOURCC('i', 'n', 'c', 'l'), 0);
  actions->AVPSetBoolean(params, HOST_FOURCC('g', 'p', 'r', 'm'), 0);
  actions->AVPSetBoolean(params, HOST_FOURCC('c', 'm', 'p', 'r'), 0);

  const bool hasText = CountTextObjects(message) >= 1;

  actions->PlayActionEvent("adobe_selectAll", kPlayWithoutDialogs, nullptr);
  if (hasText) actions->PlayActionEvent("adobe_createOutline", kPlayWithoutDialogs, nullptr);
  actions->PlayActionEvent("adobe_saveDocumentAs", kPlayWithoutDialogs, params);
  // Takes the outlines back in the open document; only the saved copy keeps them.
  if (hasText) undoSuite->UndoChanges();

  LaunchKelvora();
  return kHostNoError;
}
