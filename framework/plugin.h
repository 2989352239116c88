#pragma once

#include <cstddef>
#include <cstdint>

#include "host_abi.h"
#include "suites.h"

// The base of the plug-in object. PluginMain keeps one object in the message's globals field.
// The object holds no pointer into the library's image apart from its table of virtual
// operations, which the reload hook points back at the (possibly moved) library.
class Plugin {
 public:
  enum TableOnly { kTableOnly };

  // NULL instead of an exception when memory is exhausted, so no constructor runs.
  static void* operator new(std::size_t size) noexcept;
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* storage) noexcept;

  explicit Plugin(HostPluginRef pluginRef);
  // Initialises nothing: run in place, it only restores the dynamic type.
  explicit Plugin(TableOnly) noexcept {}

  // The order of these operations is the framework's table of virtual operations.
  virtual ~Plugin();
  virtual void ReportFailure(HostResult code, const char* caller, const char* selector, void* message);
  virtual HostResult OnStartup(HostMessage* message);
  virtual HostResult OnShutdown(HostMessage* message);
  virtual HostResult OnUnload(HostMessage* message);
  virtual HostResult OnReload(HostMessage* message);
  virtual HostResult HandleMessage(const char* caller, const char* selector, void* message);
  virtual HostResult OnAbout(HostMessage* message);
  virtual HostResult OnNotify(HostMessage* message);
  virtual HostResult OnMenuGo(HostMessage* message);
  virtual HostResult OnMenuUpdate(HostMessage* message);

  bool HoldsSuites() const noexcept { return suites != nullptr; }

  // The report behind every object's one, and the one used when no object is left.
  static void StaticReport(HostResult code, HostPluginRef pluginRef);

  static bool IsFilteredCode(HostResult code) noexcept;

  HostPluginRef pluginRef;
  char pluginName[256];
  HostAccessRef accessRef;
  int32_t lockCount;
  SuiteSet* suites;
  HostResult lastError;
  int64_t lastErrorTime;
  int32_t errorRepeatInterval;
  bool errorRepeatOn;
};

// The report's clock, in whole seconds; tests replace it.
extern int64_t (*ReportClock)();

// What the static report has recorded, for those who look: nothing is ever shown to the user.
struct FailureRecord {
  int32_t count;
  HostResult lastCode;
};
extern FailureRecord staticReportRecord;

// Hooks the plug-in provides.
Plugin* CreatePluginInstance(HostPluginRef pluginRef);
void RebindReloadedPlugin(Plugin* plugin);

extern "C" __declspec(dllexport) HostResult PluginMain(const char* caller, const char* selector, void* message);
