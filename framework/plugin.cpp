/*
 * Runs the life of the framework's base plug-in object and routes messages to it. OnStartup
 * acquires the suites, names the plug-in, adds a notifier and takes a hold that keeps the library
 * loaded. OnShutdown, which OnUnload also uses, gives the suites back, and OnReload acquires them
 * again into a new SuiteSet. A non-null suites pointer is the sign that they are held.
 * HandleMessage finds the operation for a caller and selector in kRoutes, while ReportFailure
 * thins out repeated failures before they reach the static record.
 */
#include "plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool Is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// ReportFailure drops these codes before it touches lastError, so they do not disturb the repeat
// window of another code.
constexpr HostResult kFilteredCodes[] = {
    HOST_FOURCC('F', 'M', 'T', '?'), HOST_FOURCC('R', 'F', 'S', 'E'), HOST_FOURCC('A', 'F', 'T', 'R'),
    HOST_FOURCC('V', 'A', 'L', 'D'), HOST_FOURCC('M', 'O', 'O', 'T'), HOST_FOURCC('T', 'R', 'S', 'H'),
    HOST_FOURCC('C', 'H', 'E', 'K'), HOST_FOURCC('C', 'H', 'I', 'T'), HOST_FOURCC('T', 'L', 'T', 'K'),
    HOST_FOURCC('p', 'F', 'l', 's'), HOST_FOURCC('S', '!', 'F', 'd'), HOST_FOURCC('!', 'A', 'c', 'q'),
    HOST_FOURCC('d', 's', 'R', 'P'), HOST_FOURCC('s', 'k', 'p', 'E'), HOST_FOURCC('D', 'O', 'N', 'E'),
    HOST_FOURCC('S', 'T', 'O', 'P'), 361,
};

// Where the dispatcher sends each caller and selector. A NULL operation answers 0.
struct Route {
  const char* caller;
  const char* selector;
  HostResult (Plugin::*operation)(HostMessage*);
};

const Route kRoutes[] = {
    {"AI Menu", "AI Go", &Plugin::OnMenuGo},
    {"AI Menu", "AI Update", &Plugin::OnMenuUpdate},
    {"SP Interface", "Startup", nullptr},
    {"SP Interface", "About", &Plugin::OnAbout},
    {"SP Access", "Unload", &Plugin::OnUnload},
    {"AI Notifier", "AI Notify", &Plugin::OnNotify},
};

}  // namespace

int64_t (*ReportClock)() = WallClockSeconds;
FailureRecord staticReportRecord = {0, 0};

void* Plugin::operator new(std::size_t size) noexcept { return ::operator new(size, std::nothrow); }

void Plugin::operator delete(void* storage) noexcept { ::operator delete(storage); }

Plugin::Plugin(HostPluginRef ref)
    : pluginRef(ref),
      pluginName(),
      accessRef(nullptr),
      lockCount(0),
      suites(nullptr),
      lastError(0),
      lastErrorTime(0),
      errorRepeatInterval(5),
      errorRepeatOn(true) {
  std::snprintf(pluginName, sizeof pluginName, "%s", "Plugin");
}

// Gives back the framework's own memory only; no host resource is released here.
Plugin::~Plugin() { delete suites; }

bool Plugin::IsFilteredCode(HostResult code) noexcept {
  for (HostResult filtered : kFilteredCodes) {
    if (code == filtered) return true;
  }
  return false;
}

void Plugin::StaticReport(HostResult code, HostPluginRef) {
  ++staticReportRecord.count;
  staticReportRecord.lastCode = code;
}

void Plugin::ReportFailure(HostResult code, const char*, const char*, void*) {
  if (IsFilteredCode(code)) return;
  const int64_t now = ReportClock();
  // With the interval of 5, a code reported at second 100 is dropped through second 104 and
  // reported again at 105. A dropped repeat leaves lastErrorTime alone, so the window does not
  // slide, and a different code is reported at once.
  if (errorRepeatOn && code == lastError && now < lastErrorTime + errorRepeatInterval) return;
  lastError = code;
  lastErrorTime = now;
  StaticReport(code, pluginRef);
}

HostResult Plugin::OnStartup(HostMessage* message) {
  suites = new (std::nothrow) SuiteSet;
  if (suites == nullptr) return kHostOutOfMemory;
  HostResult result = suites->Acquire(sHostBasic);
  if (result != kHostNoError) {
    // Acquire has already released what it took, so only the object is left to delete.
    delete suites;
    suites = nullptr;
    return result;
  }

  result = pluginsSuite->SetPluginName(message->pluginRef, pluginName);
  if (result != kHostNoError) return result;

  // The suffix has 21 characters, so even a 255-character name needs 277 bytes with its terminator
  // and fits these 288.
  char notifierName[sizeof pluginName + 32];
  std::snprintf(notifierName, sizeof notifierName, "%s App Started Notifier", pluginName);
  result = notifierSuite->AddNotifier(message->pluginRef, notifierName, "AI Application Started Notifier", nullptr);
  if (result != kHostNoError) return result;

  if (++lockCount == 1) accessSuite->AcquirePlugin(pluginRef, &accessRef);
  return kHostNoError;
}

HostResult Plugin::OnShutdown(HostMessage*) {
  // An earlier unload may have released the suites already; a shutdown after it then has nothing
  // to do here.
  if (suites != nullptr) {
    suites->Release(sHostBasic);
    delete suites;
    suites = nullptr;
  }
  return kHostNoError;
}

HostResult Plugin::OnUnload(HostMessage* message) { return OnShutdown(message); }

HostResult Plugin::OnReload(HostMessage*) {
  // Suites still held are kept, since acquiring them twice would need two releases.
  if (suites != nullptr) return kHostNoError;
  SuiteSet* set = new (std::nothrow) SuiteSet;
  if (set == nullptr) return kHostOutOfMemory;
  const HostResult result = set->Acquire(sHostBasic);
  if (result != kHostNoError) {
    delete set;
    return result;
  }
  // Set only after success: a failed reload leaves HoldsSuites false, and PluginMain then answers
  // ordinary messages without dispatching them.
  suites = set;
  return kHostNoError;
}

HostResult Plugin::HandleMessage(const char* caller, const char* selector, void* message) {
  for (const Route& route : kRoutes) {
    if (!Is(caller, route.caller) || !Is(selector, route.selector)) continue;
    if (route.operation == nullptr) return kHostNoError;
    // A call through a pointer to a virtual member still goes by the object's dynamic type, so
    // &Plugin::OnMenuGo reaches a derived class's override.
    return (this->*route.operation)(static_cast<HostMessage*>(message));
  }
  return kHostUnhandledMessage;
}

HostResult Plugin::OnAbout(HostMessage*) { return kHostNoError; }
HostResult Plugin::OnNotify(HostMessage*) { return kHostNoError; }
HostResult Plugin::OnMenuGo(HostMessage*) { return kHostUnhandledMessage; }
HostResult Plugin::OnMenuUpdate(HostMessage*) { return kHostUnhandledMessage; }
