/*
 * Receives every host message and keeps the plug-in object alive between them in the message's
 * globals field. Startup creates the object, Shutdown destroys it and Reload repairs it in place;
 * these are settled first because they must work without suites. Other messages, and Startup
 * itself once the object exists, go on to HandleMessage.
 */
#include <cstring>

#include "plugin.h"

namespace {

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

void DeletePlugin(HostMessage* message, Plugin* plugin) {
  delete plugin;
  // The host hands this pointer back with the next message, so it must not outlive the object.
  message->globals = nullptr;
}

HostResult StartUp(HostMessage* message) {
  Plugin* plugin = CreatePluginInstance(message->pluginRef);
  if (plugin == nullptr) {
    Plugin::StaticReport(kHostOutOfMemory, message->pluginRef);
    return kHostOutOfMemory;
  }
  message->globals = plugin;
  const HostResult result = plugin->OnStartup(message);
  if (result != kHostNoError) {
    DeletePlugin(message, plugin);
    // The object is gone by now, so the report goes through the static function.
    Plugin::StaticReport(result, message->pluginRef);
  }
  return result;
}

}  // namespace

extern "C" __declspec(dllexport) HostResult PluginMain(const char* caller, const char* selector, void* record) {
  HostMessage* message = static_cast<HostMessage*>(record);
  sHostBasic = message->basic;
  Plugin* plugin = static_cast<Plugin*>(message->globals);

  if (Is(caller, "SP Interface") && Is(selector, "Startup")) {
    // A second start-up reaches the live object like any message instead of making another.
    if (plugin == nullptr) {
      const HostResult result = StartUp(message);
      if (result != kHostNoError) return result;
      plugin = static_cast<Plugin*>(message->globals);
    }
  } else if (Is(caller, "SP Interface") && Is(selector, "Shutdown")) {
    if (plugin == nullptr) return kHostNoError;
    const HostResult result = plugin->OnShutdown(message);
    DeletePlugin(message, plugin);
    return result;
  } else if (Is(caller, "SP Access") && Is(selector, "Reload")) {
    if (plugin == nullptr) return kHostNoError;
    // Must come before OnReload, a virtual call that needs a valid table pointer.
    RebindReloadedPlugin(plugin);
    return plugin->OnReload(message);
  }

  // Between an unload and a reload the object exists without suites, so messages are answered with
  // success and not dispatched.
  if (plugin == nullptr || !plugin->HoldsSuites()) return kHostNoError;

  const HostResult result = plugin->HandleMessage(caller, selector, message);
  if (result == kHostNoError || result == kHostUnhandledMessage) return kHostNoError;
  plugin->ReportFailure(result, caller, selector, message);
  return result;
}
