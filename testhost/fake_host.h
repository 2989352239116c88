// A recording host for tests: suites that log every call with its arguments, knobs that refuse
// a suite or fail an entry, and a message loop that keeps the globals field as a host does.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host_abi.h"

namespace testhost {

constexpr HostResult FourCC(const char (&code)[5]) {
  return static_cast<HostResult>(HOST_FOURCC(code[0], code[1], code[2], code[3]));
}

// "!MSG" for four printable characters, else the number.
std::string CodeName(HostResult code);

// The host's two basic suites: the same entries, each recording its calls under its own name,
// so a trace shows which table an acquisition or a release went through.
enum class Basic { kFirst, kSecond };
const char* BasicName(Basic table);  // "basic", "second basic"

struct Call {
  std::string suite;  // BasicName() for a basic suite
  int entry;
  std::vector<std::string> args;
  bool ThroughBasicSuite() const;  // an acquisition or release, through either basic suite
  std::string Line() const;  // "AI Menu Suite" #27 (handle=0x4d0001, '1', 1)
};

struct ParamValue {
  HostKey key;
  std::string kind;  // "text", "integer", "boolean"
  std::string value;
};

class FakeHost {
 public:
  explicit FakeHost(PluginMainProc entry);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  static FakeHost& Current();

  // Sends one message with the kept globals, pumping window messages before and after.
  HostResult Send(const char* caller, const char* selector);
  HostResult Startup() { return Send("SP Interface", "Startup"); }
  HostResult Shutdown() { return Send("SP Interface", "Shutdown"); }
  HostResult Go() { return Send("AI Menu", "AI Go"); }
  void SetEntry(PluginMainProc entry) { entry_ = entry; }
  // The basic suite that the messages from now on carry.
  void CarryBasic(Basic table) { carried_ = table; }
  static void PumpWindowMessages();

  // Knobs.
  void RefuseSuite(const std::string& name, HostResult code = FourCC("NoSu")) { refused_[name] = code; }
  // The entry answers code; its out-parameter is written only if writeOut.
  void FailEntry(const std::string& suite, int entry, HostResult code, bool writeOut = false) {
    failures_[{suite, entry}] = {code, writeOut};
  }
  void ClearKnobs() {
    refused_.clear();
    failures_.clear();
  }

  // The open document, as the matching-art query and the actions see it.
  int32_t textCount = 0;
  bool saveWritesFile = true;

  // What the plug-in asked.
  std::vector<Call> calls;
  std::vector<std::string> TraceLines() const;
  std::vector<Call> CallsTo(const std::string& suite) const;
  std::vector<std::string> ActionsPlayed() const;
  void ClearTrace() { calls.clear(); }
  // Acquisitions not yet released, by suite name.
  std::map<std::string, int> held;
  int TotalHeld() const;
  int unbalancedReleases = 0;
  int unexpectedCalls = 0;
  // Host strings alive now, and every string ever made.
  std::map<HostStringRef, std::string> strings;
  int stringsMade = 0;
  // Parameter blocks and what was set on them, in order.
  std::map<HostActionParams, std::vector<ParamValue>> blocks;
  // Bytes of each matching-art query's records as the host received them.
  std::vector<std::vector<uint8_t>> matchRecordBytes;
  // Paths the save action wrote.
  std::vector<std::string> savedFiles;

  void* globals = nullptr;
  HostPluginRef pluginRef = reinterpret_cast<HostPluginRef>(static_cast<uintptr_t>(0x5EED0001));
  HostMessage lastMessage{};

  // Used by the suites' functions.
  void Record(const std::string& suite, int entry, std::vector<std::string> args);
  // True when the knob makes this entry fail; then *code is its answer and *writeOut whether
  // it still writes its out-parameter.
  bool Fails(const std::string& suite, int entry, HostResult* code, bool* writeOut = nullptr) const;
  HostResult Acquire(const char* name, int32_t version, const void** table, Basic through = Basic::kFirst);
  HostResult Release(const char* name, int32_t version, Basic through = Basic::kFirst);
  const std::map<std::string, std::pair<int32_t, const void*>>& Suites() const { return suites_; }

  HostStringRef NewString(std::string text);
  std::string Describe(HostStringRef ref) const;

  uintptr_t nextHandle = 0x4D0001;

 private:
  PluginMainProc entry_;
  Basic carried_ = Basic::kFirst;
  std::map<std::string, HostResult> refused_;
  std::map<std::pair<std::string, int>, std::pair<HostResult, bool>> failures_;
  std::map<std::string, std::pair<int32_t, const void*>> suites_;
};

std::string Hex(uintptr_t value);
std::string Quote(const std::string& text);
std::string KeyName(HostKey key);

}  // namespace testhost
