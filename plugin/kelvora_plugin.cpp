/*
 * Adapts the framework's object to this plug-in: start-up adds the menu item once the base class
 * has acquired the suites, and HandleMessage wraps the base dispatch so that exceptions become
 * result codes.
 */
#include "kelvora_plugin.h"

#include <cstring>

KelvoraPlugin::KelvoraPlugin(HostPluginRef pluginRef) : Plugin(pluginRef) {
  std::strncpy(pluginName, "Kelvora", sizeof pluginName);
}

KelvoraPlugin::KelvoraPlugin(TableOnly tableOnly) noexcept : Plugin(tableOnly) {}

KelvoraPlugin::~KelvoraPlugin() {}

// The class's own operator new returns null when memory runs out, and StartUp checks for that.
Plugin* CreatePluginInstance(HostPluginRef pluginRef) { return new KelvoraPlugin(pluginRef); }

void RebindReloadedPlugin(Plugin* plugin) {
  if (plugin == nullptr) return;
  new (plugin) KelvoraPlugin(Plugin::kTableOnly);
}

HostResult KelvoraPlugin::OnStartup(HostMessage* message) {
  const HostResult result = Plugin::OnStartup(message);
  if (result != kHostNoError) return result;
  return InstallMenuItem(message);
}

HostResult KelvoraPlugin::InstallMenuItem(HostMessage* message) {
  HostMenuItem item = nullptr;
  MenuItemData data;
  data.groupName = "Print";
  try {
    const HostUnicodeString text("Send to Kelvora", 0);
    // The target is still empty, so Copy makes a second host string; text disposes of its own at
    // the end of this block, and data keeps its copy until after AddMenuItem.
    data.itemText = text;
  } catch (const ai::Error& error) {
    return error.Code();
  }
  const HostResult result = menuSuite->AddMenuItem(message->pluginRef, "sendtokv",
                                                   reinterpret_cast<const HostMenuItemData*>(&data), 0, &item);
  // The shortcut is set even when the item was refused; only the adding decides.
  menuSuite->SetItemCmd(item, '1', 1);
  return result;
}

HostResult KelvoraPlugin::HandleMessage(const char* caller, const char* selector, void* message) {
  HostResult result;
  try {
    result = Plugin::HandleMessage(caller, selector, message);
  } catch (const ai::Error& error) {
    result = error.Code();
  } catch (...) {
    result = kHostCantHappen;
  }
  if (result == kHostNoError || result == kHostUnhandledMessage) return kHostNoError;
  // PluginMain reports the returned code again, but the repeat interval drops that second report
  // if it comes within five seconds.
  Plugin::ReportFailure(result, caller, selector, message);
  return result;
}

HostResult KelvoraPlugin::OnMenuUpdate(HostMessage*) { return kHostNoError; }
