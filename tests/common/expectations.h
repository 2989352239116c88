// What every test expects of the plug-in's conversation with the host.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"

namespace expect {

// Both suite lists in the order the framework acquires them.
inline const std::vector<std::pair<std::string, int>>& AllSuites() {
  static const std::vector<std::pair<std::string, int>> suites = {
      {"SP Access Suite", 3},   {"SP Plug-ins Suite", 4},  {"AI Notifier Suite", 4},
      {"AI Context Suite", 7},  {"AI User Suite", 11},     {"AI File Path Suite", 4},
      {"AI Folders Suite", 5},  {"SP Blocks Suite", 2},    {"AI Menu Suite", 11},
      {"AI Unicode String Suite", 8}, {"AI Action Manager Suite", 5}, {"AI Undo Suite", 7},
  };
  return suites;
}

inline std::string Acquire(const std::string& name, int version, testhost::Basic through = testhost::Basic::kFirst) {
  return std::string(testhost::BasicName(through)) + " #0 (\"" + name + "\", " + std::to_string(version) + ")";
}
inline std::string Release(const std::string& name, int version, testhost::Basic through = testhost::Basic::kFirst) {
  return std::string(testhost::BasicName(through)) + " #1 (\"" + name + "\", " + std::to_string(version) + ")";
}

// Every suite of both lists acquired, or released, in list order.
inline std::vector<std::string> Acquisitions(testhost::Basic through = testhost::Basic::kFirst) {
  std::vector<std::string> lines;
  for (const auto& suite : AllSuites()) lines.push_back(Acquire(suite.first, suite.second, through));
  return lines;
}
inline std::vector<std::string> Releases(testhost::Basic through = testhost::Basic::kFirst) {
  std::vector<std::string> lines;
  for (const auto& suite : AllSuites()) lines.push_back(Release(suite.first, suite.second, through));
  return lines;
}

// The acquisitions and releases in the host's trace, through whichever basic suite.
inline std::vector<std::string> BasicSuiteLines(const testhost::FakeHost& host) {
  std::vector<std::string> lines;
  for (const testhost::Call& call : host.calls) {
    if (call.ThroughBasicSuite()) lines.push_back(call.Line());
  }
  return lines;
}

// The trace of a whole successful start-up with the test host's plug-in reference.
inline std::vector<std::string> StartupTrace() {
  std::vector<std::string> lines = Acquisitions();
  lines.insert(lines.end(), {
      "\"SP Plug-ins Suite\" #23 (plugin=0x5eed0001, \"Kelvora\")",
      "\"AI Notifier Suite\" #0 (plugin=0x5eed0001, \"Kelvora App Started Notifier\", "
      "\"AI Application Started Notifier\", NULL)",
      "\"SP Access Suite\" #0 (plugin=0x5eed0001, out)",
      "\"AI Unicode String Suite\" #0 (held=NULL, \"Send to Kelvora\", 15, 0)",
      "\"AI Unicode String Suite\" #6 (dest=NULL, src=s1:\"Send to Kelvora\")",
      "\"AI Unicode String Suite\" #3 (s1:\"Send to Kelvora\")",
      "\"AI Menu Suite\" #0 (plugin=0x5eed0001, \"sendtokv\", group=\"Print\", text=s2:\"Send to Kelvora\", 0)",
      "\"AI Menu Suite\" #27 (handle=0x4d0002, '1', 1)",
      "\"AI Unicode String Suite\" #3 (s2:\"Send to Kelvora\")",
  });
  return lines;
}

// Top-level windows of this process that a user could see.
inline int VisibleWindows() {
  int count = 0;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(window)) ++*reinterpret_cast<int*>(data);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

// Windows on this thread: a start that watched its program through a hidden window (as
// wxExecute does) would leave one here until the program ends.
inline int ThreadWindows() {
  int count = 0;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND, LPARAM data) -> BOOL {
        ++*reinterpret_cast<int*>(data);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

}  // namespace expect
