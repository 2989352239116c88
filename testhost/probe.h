// The stand-in Kelvora program (kvprobe.exe, installed as kelvora.exe) and what it recorded.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "scoped.h"

namespace testhost {

struct ProbeRecord {
  DWORD pid = 0;
  std::wstring commandLine;
  std::wstring currentDirectory;
  std::vector<std::wstring> args;  // as CommandLineToArgvW split them, the program first
  // The handle value offered to the probe (ProbeSession::OfferInheritableHandle) as it read it,
  // empty when none was; the file that value names in the probe, empty when it names none; and
  // the offered file as the probe names it through a handle of its own.
  std::wstring offeredHandle;
  std::wstring offeredHandleFile;
  std::wstring offeredFileOwn;
};

// Sets the environment the probes inherit: where they record, and an event they wait on
// until Release() (or the fixture's end).
class ProbeSession {
 public:
  explicit ProbeSession(bool waitForRelease);
  ~ProbeSession();
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  // Copies the probe into folder as kelvora.exe.
  static bool Install(const std::wstring& folder);
  // Waits until at least count probes have recorded; false on timeout.
  bool WaitForRecords(size_t count, DWORD timeoutMs = 20000) const;
  std::vector<ProbeRecord> Records() const;
  void Release();
  // Opens a file with an inheritable handle and tells the probes started from now on its value
  // and the file's name. Answers the file's path as GetFinalPathNameByHandleW gives it here,
  // empty on failure: a probe that inherited the handle finds that path behind the value.
  std::wstring OfferInheritableHandle();
  // Whether the probe with this id is still running.
  static bool Running(DWORD pid);
  // Waits for every recorded probe to end.
  void WaitForExit(DWORD timeoutMs = 20000) const;

 private:
  TempFolder out_;
  HANDLE release_ = nullptr;
  ScopedEnvironment outVar_;
  ScopedEnvironment waitVar_;
  HANDLE offered_ = INVALID_HANDLE_VALUE;
  std::optional<ScopedEnvironment> offeredVar_, offeredFileVar_;
};

}  // namespace testhost
