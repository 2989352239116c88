// Every host call that Kelvora.aip makes fails in turn, through the built library: each failure
// gets its own answer, nothing crashes, nothing is written outside the import folder and the
// program is started exactly where a use of the command gets that far.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "processes.h"
#include "expectations.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "scoped.h"

namespace {

using testhost::FakeHost;

constexpr const char* kActions = "AI Action Manager Suite";
constexpr const char* kMatching = "AI Matching Art Suite";
constexpr const char* kAnySuite = "*";

// Stands between the recording host and the plug-in to fail what the host's own knobs cannot:
// one action by its name, and the basic suite's releases (which still reach the host, so its
// count of acquisitions stays true).
class Interposer {
 public:
  static Interposer& Get() {
    static Interposer interposer;
    return interposer;
  }

  PluginMainProc Wrap(PluginMainProc real) {
    real_ = real;
    return &Main;
  }
  void Reset() {
    failAction.clear();
    failRelease.clear();
    code = 0;
  }

  std::string failAction;   // the action whose play answers code
  std::string failRelease;  // the suite whose release answers code; "*" for all
  HostResult code = 0;

 private:
  using PlayProc = HostResult (*)(const char*, int32_t, HostActionParams);

  static HostResult Main(const char* caller, const char* selector, void* record) {
    Interposer& self = Get();
    auto* message = static_cast<HostMessage*>(record);
    self.hostBasic_ = message->basic;
    message->basic = &self.basic_;
    const HostResult result = self.real_(caller, selector, record);
    message->basic = self.hostBasic_;
    return result;
  }

  static HostResult Acquire(const char* name, int32_t version, const void** table) {
    Interposer& self = Get();
    const HostResult result = self.hostBasic_->AcquireSuite(name, version, table);
    if (result == 0 && name != nullptr && std::strcmp(name, kActions) == 0) {
      std::memcpy(self.actions_, *table, sizeof self.actions_);
      self.play_ = reinterpret_cast<PlayProc>(self.actions_[25]);
      self.actions_[25] = reinterpret_cast<void*>(&Play);
      *table = self.actions_;
    }
    return result;
  }

  static HostResult Release(const char* name, int32_t version) {
    Interposer& self = Get();
    const HostResult result = self.hostBasic_->ReleaseSuite(name, version);
    if (!self.failRelease.empty() && (self.failRelease == kAnySuite || (name != nullptr && self.failRelease == name))) {
      return self.code;
    }
    return result;
  }

  static HostResult Play(const char* name, int32_t dialogMode, HostActionParams params) {
    Interposer& self = Get();
    if (name != nullptr && self.failAction == name) {
      FakeHost::Current().Record(kActions, 25,
                                 {testhost::Quote(name), std::to_string(dialogMode),
                                  testhost::Hex(reinterpret_cast<uintptr_t>(params))});
      return self.code;
    }
    return self.play_(name, dialogMode, params);
  }

  PluginMainProc real_ = nullptr;
  const HostBasicSuite* hostBasic_ = nullptr;
  HostBasicSuite basic_{&Acquire, &Release};
  void* actions_[47] = {};  // entries 0 to 46, all the plug-in may call
  PlayProc play_ = nullptr;
};

// The host's thread takes its messages until whatever watched an ended program is gone.
void Settle(int idleThreads) {
  const ULONGLONG end = GetTickCount64() + 20000;
  do {
    FakeHost::PumpWindowMessages();
    if (testhost::ThreadCount() <= idleThreads) return;
    Sleep(2);
  } while (GetTickCount64() < end);
}

// Every file and folder under root, with its size and time of last write.
using Tree = std::map<std::wstring, std::pair<uint64_t, uint64_t>>;

void List(const std::wstring& folder, Tree& tree) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const uint64_t size = static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
    const uint64_t written =
        static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32 | found.ftLastWriteTime.dwLowDateTime;
    const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    tree[path] = {isFolder ? 0 : size, isFolder ? 0 : written};
    if (isFolder) List(path, tree);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// What changed between two listings, except at the one path allowed to change.
std::vector<std::string> Changes(const Tree& before, const Tree& after, const std::wstring& allowed) {
  std::vector<std::string> changes;
  for (const auto& entry : after) {
    if (entry.first == allowed) continue;
    auto old = before.find(entry.first);
    if (old == before.end()) {
      changes.push_back("written: " + testhost::Utf8(entry.first));
    } else if (old->second != entry.second) {
      changes.push_back("changed: " + testhost::Utf8(entry.first));
    }
  }
  for (const auto& entry : before) {
    if (entry.first != allowed && after.count(entry.first) == 0) changes.push_back("removed: " + testhost::Utf8(entry.first));
  }
  return changes;
}

enum class Phase { kStartup, kCommand, kUnload, kReload, kShutdown };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kStartup: return "start-up";
    case Phase::kCommand: return "command";
    case Phase::kUnload: return "unload";
    case Phase::kReload: return "reload";
    case Phase::kShutdown: return "shutdown";
  }
  return "";
}

enum class Via { kEntry, kAction, kRelease };

// What the command does when it runs whole: the document has text.
const std::vector<std::string> kFullCommand = {"adobe_selectAll", "adobe_createOutline", "adobe_saveDocumentAs", "undo"};
const std::vector<std::string> kNoTextCommand = {"adobe_selectAll", "adobe_saveDocumentAs"};

struct Row {
  Phase phase;
  Via via;
  std::string suite;  // the suite (kEntry, kRelease) or the action's name (kAction)
  int entry;          // kEntry: -1 is the acquisition
  bool writeOut;      // the failing entry still writes its out-parameter
  bool answersCode;   // the failing phase's message answers the code, else 0
  int heldAfter;      // acquisitions the host still counts after the final shutdown
  // The use of the command that follows: the actions it plays (none when it does not run),
  // whether the save wrote the file and whether the program was started.
  std::vector<std::string> actions;
  bool saved;
  bool launched;
  std::string mustCall = {};     // a line the trace must hold
  std::string mustNotCall = {};  // what no line of it may hold

  std::string Call() const {
    if (via == Via::kAction) return "\"" + suite + "\" #25";
    if (via == Via::kRelease) return suite == kAnySuite ? "basic #1 (every release)" : "basic #1 \"" + suite + "\"";
    std::string text = entry < 0 ? "basic #0 \"" + suite + "\"" : "\"" + suite + "\" #" + std::to_string(entry);
    if (writeOut) text += ", writing its out";
    return text;
  }
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  const int kAllHeld = static_cast<int>(expect::AllSuites().size());
  // Start-up: any acquisition fails, and what was taken is given back; a later step fails, and
  // the deleted object gives back nothing; a dropped result changes nothing.
  for (const auto& suite : expect::AllSuites()) {
    rows.push_back({Phase::kStartup, Via::kEntry, suite.first, -1, false, true, 0, {}, false, false});
  }
  rows.push_back({Phase::kStartup, Via::kEntry, "SP Plug-ins Suite", 23, false, true, kAllHeld, {}, false, false, {},
                  "\"AI Notifier Suite\" #0"});
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Notifier Suite", 0, false, true, kAllHeld, {}, false, false, {},
                  "\"SP Access Suite\" #0"});
  rows.push_back({Phase::kStartup, Via::kEntry, "SP Access Suite", 0, false, false, 0, kFullCommand, true, true});
  // No string was made, so none is disposed of; the menu suite is never called.
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Unicode String Suite", 0, false, true, kAllHeld, {}, false, false,
                  {}, "\"AI Unicode String Suite\" #3"});
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Unicode String Suite", 6, false, true, kAllHeld, {}, false, false,
                  "\"AI Unicode String Suite\" #3 (s1:\"Send to Kelvora\")", "\"AI Menu Suite\" #"});
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Unicode String Suite", 3, false, false, 0, kFullCommand, true, true});
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Menu Suite", 0, false, true, kAllHeld, {}, false, false,
                  "\"AI Menu Suite\" #27 (handle=0x0, '1', 1)"});
  rows.push_back({Phase::kStartup, Via::kEntry, "AI Menu Suite", 27, false, false, 0, kFullCommand, true, true});

  // The command: only a missing parameter block stops it; every other failure is dropped and
  // the program is started all the same.
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 31, false, false, 0, {}, false, false});
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 31, true, false, 0, kFullCommand, true, true});
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 44, false, false, 0, kFullCommand, false, true});
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 38, false, false, 0, kFullCommand, true, true});
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 46, false, false, 0, kFullCommand, true, true});
  for (const char* action : {"adobe_selectAll", "adobe_createOutline"}) {
    rows.push_back({Phase::kCommand, Via::kAction, action, 25, false, false, 0, kFullCommand, true, true});
  }
  rows.push_back({Phase::kCommand, Via::kAction, "adobe_saveDocumentAs", 25, false, false, 0, kFullCommand, false, true});
  rows.push_back({Phase::kCommand, Via::kEntry, kActions, 25, false, false, 0, kFullCommand, false, true});
  rows.push_back({Phase::kCommand, Via::kEntry, "AI Undo Suite", 1, false, false, 0, kFullCommand, true, true});
  rows.push_back({Phase::kCommand, Via::kEntry, kMatching, -1, false, false, 0, kNoTextCommand, true, true, {},
                  "basic #1 (\"AI Matching Art Suite\", 7)"});
  rows.push_back({Phase::kCommand, Via::kEntry, kMatching, 1, false, false, 0, kNoTextCommand, true, true,
                  "basic #1 (\"AI Matching Art Suite\", 7)"});
  rows.push_back({Phase::kCommand, Via::kEntry, kMatching, 1, true, false, 0, kFullCommand, true, true});
  rows.push_back({Phase::kCommand, Via::kRelease, kMatching, 0, false, false, 0, kFullCommand, true, true});

  // Unload and shutdown drop the releases' results; a reload answers its first failure, gives
  // back what it took and leaves the plug-in without suites.
  rows.push_back({Phase::kUnload, Via::kRelease, kAnySuite, 0, false, false, 0, kFullCommand, true, true});
  for (const auto& suite : expect::AllSuites()) {
    rows.push_back({Phase::kReload, Via::kEntry, suite.first, -1, false, true, 0, {}, false, false});
  }
  rows.push_back({Phase::kShutdown, Via::kRelease, kAnySuite, 0, false, false, 0, kFullCommand, true, true});
  return rows;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    testhost::MakeFolders(roaming_.Path() + L"\\Kelvora\\Import");
    redirect_.emplace(roaming_.Path());
    ASSERT_TRUE(testhost::ProbeSession::Install(program_.Path()));
    destination_.SetString(testhost::Utf8(program_.Path()));
    ASSERT_TRUE(started_.Counting());
    exportPath_ = testhost::RoamingFolder() + L"\\Kelvora\\Import\\illustrator.ai";
    ASSERT_EQ(exportPath_, roaming_.Path() + L"\\Kelvora\\Import\\illustrator.ai");
  }
  void TearDown() override {
    redirect_.reset();
    Interposer::Get().Reset();
  }

  void Arm(const Row& row, HostResult code, FakeHost& host) {
    Interposer& interposer = Interposer::Get();
    interposer.code = code;
    if (row.via == Via::kEntry) host.FailEntry(row.suite, row.entry, code, row.writeOut);
    if (row.via == Via::kAction) interposer.failAction = row.suite;
    if (row.via == Via::kRelease) interposer.failRelease = row.suite;
  }

  // Runs one row in a freshly loaded library; returns its line of the table.
  std::string Run(const Row& row, HostResult code) {
    Interposer::Get().Reset();
    testhost::ProbeSession probes(true);
    testhost::LoadedPlugin plugin;
    EXPECT_TRUE(plugin.Loaded());
    if (!plugin.Loaded()) return "not loaded";
    FakeHost host(Interposer::Get().Wrap(plugin.Entry()));
    host.textCount = 1;
    const int idleThreads = testhost::ThreadCount();

    EXPECT_TRUE(testhost::WriteFileText(exportPath_, "stale"));
    Tree before;
    List(roaming_.Path(), before);
    const long startedBefore = started_.Total();

    if (row.phase == Phase::kStartup) Arm(row, code, host);
    HostResult answer = host.Startup();
    if (row.phase == Phase::kUnload) {
      Arm(row, code, host);
      answer = host.Send("SP Access", "Unload");
      EXPECT_EQ(host.Send("SP Access", "Reload"), 0);
    }
    if (row.phase == Phase::kReload) {
      EXPECT_EQ(host.Send("SP Access", "Unload"), 0);
      Arm(row, code, host);
      answer = host.Send("SP Access", "Reload");
    }
    if (row.phase == Phase::kCommand) Arm(row, code, host);
    if (row.phase == Phase::kShutdown) {
      EXPECT_EQ(answer, 0);
    }
    std::vector<std::string> trace = host.TraceLines();

    host.ClearTrace();
    const HostResult command = host.Go();
    if (row.phase == Phase::kCommand) answer = command;
    EXPECT_EQ(command, 0) << "the command always answers 0";
    const std::vector<std::string> actions = host.ActionsPlayed();
    EXPECT_EQ(actions, row.actions);
    if (row.actions.empty() && row.phase != Phase::kCommand) {
      EXPECT_TRUE(host.calls.empty()) << "nothing reached it";
    }
    const long launched = started_.Total() - startedBefore;
    for (const std::string& line : host.TraceLines()) trace.push_back(line);

    if (row.phase == Phase::kShutdown) Arm(row, code, host);
    const HostResult shutdown = host.Shutdown();
    if (row.phase == Phase::kShutdown) {
      answer = shutdown;
    } else {
      EXPECT_EQ(shutdown, 0);
    }
    EXPECT_EQ(host.globals, nullptr);
    EXPECT_EQ(answer, row.answersCode ? code : 0);
    EXPECT_EQ(host.TotalHeld(), row.heldAfter);
    EXPECT_EQ(host.unbalancedReleases, 0);
    EXPECT_EQ(host.unexpectedCalls, 0);
    EXPECT_TRUE(host.strings.empty()) << "host strings left alive";
    if (!row.mustCall.empty()) {
      EXPECT_NE(std::find(trace.begin(), trace.end(), row.mustCall), trace.end()) << "missing: " << row.mustCall;
    }
    if (!row.mustNotCall.empty()) {
      for (const std::string& line : trace) EXPECT_EQ(line.find(row.mustNotCall), std::string::npos) << line;
    }

    // The program, started on the export file, exactly when the command got that far.
    EXPECT_EQ(launched, row.launched ? 1 : 0);
    if (row.launched && probes.WaitForRecords(1)) {
      const std::vector<testhost::ProbeRecord> records = probes.Records();
      EXPECT_EQ(records.size(), 1u);
      EXPECT_EQ(records.front().args.size(), 2u);
      if (records.front().args.size() == 2) {
        EXPECT_EQ(records.front().args[1], exportPath_);
      }
    }
    probes.Release();
    testhost::WaitForChildren();
    Settle(idleThreads);

    // Only the export file may change: rewritten by the save, deleted by a command that ran
    // without one, left alone by a command that stopped at once.
    const std::string exported = testhost::ReadFileText(exportPath_);
    if (row.saved) {
      EXPECT_EQ(host.savedFiles, std::vector<std::string>{testhost::Utf8(exportPath_)});
      EXPECT_NE(exported.find("test host"), std::string::npos);
    } else {
      EXPECT_TRUE(host.savedFiles.empty());
      if (row.actions.empty()) {
        EXPECT_EQ(exported, "stale") << "the old export file was touched";
      } else {
        EXPECT_FALSE(testhost::FileExists(exportPath_)) << "the old export file was not deleted";
      }
    }
    Tree after;
    List(roaming_.Path(), after);
    for (const std::string& change : Changes(before, after, exportPath_)) ADD_FAILURE() << change;
    DeleteFileW(exportPath_.c_str());

    char line[256];
    std::snprintf(line, sizeof line, "  %-9s %-52s %-7s %-8s %-9s %-6s %d", PhaseName(row.phase), row.Call().c_str(),
                  testhost::CodeName(code).c_str(), testhost::CodeName(answer).c_str(), launched ? "yes" : "no",
                  host.savedFiles.empty() ? "no" : "yes", host.TotalHeld());
    return line;
  }

  testhost::TempFolder roaming_{L"kv-sweep-roaming"};
  testhost::TempFolder program_{L"kv-sweep-program"};
  std::optional<testhost::ScopedRoamingFolder> redirect_;
  testhost::ScopedRegistryValue destination_;
  testhost::StartedPrograms started_;
  std::wstring exportPath_;
};

TEST_F(FaultSweep, EveryHostCallFailsInTurn) {
  const std::vector<Row> rows = Rows();
  std::vector<std::string> table;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A code of its own for each row, so that an answer shows which failure it carries.
    const auto code = static_cast<HostResult>(HOST_FOURCC('F', '0' + i / 10, '0' + i % 10, '!'));
    SCOPED_TRACE(std::string(PhaseName(rows[i].phase)) + ": " + rows[i].Call());
    table.push_back(Run(rows[i], code));
  }
  std::printf("  The failing message answers; the \"AI Go\" sent after it saves and launches or not; the host\n"
              "  still counts the held suites after the final shutdown.\n");
  std::printf("  %-9s %-52s %-7s %-8s %-9s %-6s %s\n", "phase", "failing call", "code", "answer", "launched", "saved",
              "held");
  for (const std::string& line : table) std::printf("%s\n", line.c_str());
}

}  // namespace
