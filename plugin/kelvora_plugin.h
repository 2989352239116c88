#pragma once

#include <windows.h>

#include <cstdint>

#include <wx/string.h>

#include "ai_error.h"
#include "host_unicode_string.h"
#include "plugin.h"

// The record that describes the menu item to the host: laid out as HostMenuItemData.
struct MenuItemData {
  const char* groupName;
  HostUnicodeString itemText;
};
static_assert(sizeof(MenuItemData) == sizeof(HostMenuItemData), "");
static_assert(offsetof(MenuItemData, itemText) == offsetof(HostMenuItemData, itemText), "");

constexpr DWORD kKelvoraFolderBufferSize = 512;

// The registry value's text; cleared before every lookup.
extern char kelvoraFolderBuffer[kKelvoraFolderBufferSize];

class KelvoraPlugin : public Plugin {
 public:
  explicit KelvoraPlugin(HostPluginRef pluginRef);
  explicit KelvoraPlugin(TableOnly) noexcept;
  ~KelvoraPlugin() override;

  HostResult OnStartup(HostMessage* message) override;
  HostResult HandleMessage(const char* caller, const char* selector, void* message) override;
  HostResult OnMenuGo(HostMessage* message) override;
  HostResult OnMenuUpdate(HostMessage* message) override;

  HostResult InstallMenuItem(HostMessage* message);
  int32_t CountTextObjects(HostMessage* message);
  wxString GetKelvoraFolder();
  wxString GetImportFolder();
  void LaunchKelvora();

  // Reads one value's data into destination, which holds kKelvoraFolderBufferSize bytes and
  // is never written past; true when the data are there.
  static bool ReadRegistryString(HKEY root, const char* subkeyName, const char* valueName, char* destination);
};
