// The send command through PluginMain and the recording host: what it asks of the host and in
// which order, wxWidgets' log switch around it, and how an exception leaves it.
//
// The system tests change the user's registry and roaming folder while these run, so here the
// command meets a registry and a roaming folder of this process's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <wx/log.h>

#include "alloc_failure.h"
#include "expectations.h"
#include "fake_host.h"
#include "kelvora_plugin.h"
#include "scoped.h"

using testhost::FakeHost;
using testhost::FourCC;
using testhost::Hex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr const char* kActions = "AI Action Manager Suite";
constexpr const char* kUndo = "AI Undo Suite";
constexpr long kCountOnly = LONG_MAX;  // arms the allocation counter without ever failing

// Sits between the plug-in and the test host's action manager and undo suites, and notes for
// each call the log switch and the allocation count on the way in and out. Fixed storage: the
// notes themselves must not allocate.
struct HostCallNote {
  int entry;  // entry of the action manager suite; -1 for the undo
  bool logEnabled;
  long allocationsIn;
  long allocationsOut;
};

struct Spy {
  HostCallNote notes[64];
  int count = 0;
  const HostActionManagerSuite* actions = nullptr;
  const HostUndoSuite* undo = nullptr;
  HostActionManagerSuite actionsTable{};
  HostUndoSuite undoTable{};

  std::vector<HostCallNote> Notes() const { return std::vector<HostCallNote>(notes, notes + count); }
};
Spy spy;

template <typename Call>
HostResult Noted(int entry, Call call) {
  HostCallNote& note = spy.notes[spy.count < 63 ? spy.count++ : 63];
  note.entry = entry;
  note.logEnabled = wxLog::IsEnabled();
  note.allocationsIn = alloc_failure::Count();
  const HostResult result = call();
  note.allocationsOut = alloc_failure::Count();
  return result;
}

HostResult SpyPlay(const char* name, int32_t mode, HostActionParams params) {
  return Noted(25, [&] { return spy.actions->PlayActionEvent(name, mode, params); });
}
HostResult SpyNewBlock(HostActionParams* params) {
  return Noted(31, [&] { return spy.actions->NewActionParamValue(params); });
}
HostResult SpySetInteger(HostActionParams params, HostKey key, int32_t value) {
  return Noted(38, [&] { return spy.actions->AVPSetInteger(params, key, value); });
}
HostResult SpySetString(HostActionParams params, HostKey key, const char* text) {
  return Noted(44, [&] { return spy.actions->AVPSetString(params, key, text); });
}
HostResult SpySetBoolean(HostActionParams params, HostKey key, HostBool value) {
  return Noted(46, [&] { return spy.actions->AVPSetBoolean(params, key, value); });
}
HostResult SpyUndo() {
  return Noted(-1, [&] { return spy.undo->UndoChanges(); });
}

void InstallSpy() {
  spy.count = 0;
  spy.actions = actionManagerSuite;
  spy.undo = undoSuite;
  spy.actionsTable = *actionManagerSuite;
  spy.actionsTable.PlayActionEvent = SpyPlay;
  spy.actionsTable.NewActionParamValue = SpyNewBlock;
  spy.actionsTable.AVPSetInteger = SpySetInteger;
  spy.actionsTable.AVPSetString = SpySetString;
  spy.actionsTable.AVPSetBoolean = SpySetBoolean;
  spy.undoTable = *undoSuite;
  spy.undoTable.UndoChanges = SpyUndo;
  actionManagerSuite = &spy.actionsTable;
  undoSuite = &spy.undoTable;
}

void RemoveSpy() {
  if (actionManagerSuite == &spy.actionsTable) actionManagerSuite = spy.actions;
  if (undoSuite == &spy.undoTable) undoSuite = spy.undo;
}

// The export path as the host must receive it: one byte per UTF-16 unit, "_" for any unit
// outside ASCII.
std::string HostPathText() {
  const std::wstring path = testhost::RoamingFolder() + L"\\Kelvora\\Import\\illustrator.ai";
  std::string text;
  for (wchar_t unit : path) text += unit < 0x80 ? static_cast<char>(unit) : '_';
  return text;
}

std::vector<std::string> FullTrace(HostActionParams block, bool text) {
  const std::string b = Hex(reinterpret_cast<uintptr_t>(block));
  const std::string actions = "\"AI Action Manager Suite\" ";
  std::vector<std::string> lines = {
      actions + "#31 (out=0x0)",
      actions + "#44 (" + b + ", 'name', \"" + HostPathText() + "\")",
      actions + "#44 (" + b + ", 'frmt', \"Adobe Illustrator Any Format Writer\")",
      actions + "#38 (" + b + ", 'crtr', 6)",
      actions + "#38 (" + b + ", 'ext.', 0)",
      actions + "#38 (" + b + ", 'incl', 0)",
      actions + "#46 (" + b + ", 'gprm', 0)",
      actions + "#46 (" + b + ", 'cmpr', 0)",
      expect::Acquire("AI Matching Art Suite", 7),
      "\"AI Matching Art Suite\" #1 (records=2, matches=0x0, count=0)",
      expect::Release("AI Matching Art Suite", 7),
      actions + "#25 (\"adobe_selectAll\", 3, 0x0)",
  };
  if (text) lines.push_back(actions + "#25 (\"adobe_createOutline\", 3, 0x0)");
  lines.push_back(actions + "#25 (\"adobe_saveDocumentAs\", 3, " + b + ")");
  if (text) lines.push_back("\"AI Undo Suite\" #1 ()");
  return lines;
}

const std::vector<std::string> kWithText = {"adobe_selectAll", "adobe_createOutline", "adobe_saveDocumentAs", "undo"};
const std::vector<std::string> kWithoutText = {"adobe_selectAll", "adobe_saveDocumentAs"};

// An outline conversion is only ever followed, in time, by its undo.
void ExpectNothingLeftConverted(const std::vector<std::string>& actions) {
  int open = 0;
  for (const std::string& action : actions) {
    if (action == "adobe_createOutline") ++open;
    if (action == "undo") --open;
  }
  EXPECT_EQ(open, 0) << "a createOutline without its undo";
}

class SendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(userState.Ok()) << "the command would meet the user's own folders";
    ASSERT_EQ(host.Startup(), 0);
    InstallSpy();
    host.ClearTrace();
  }
  void TearDown() override {
    RemoveSpy();
    host.ClearKnobs();
    host.Shutdown();
    wxLog::EnableLogging(true);
  }

  // One use of the command with a fresh trace and fresh notes.
  HostResult Go() {
    host.ClearTrace();
    spy.count = 0;
    return host.Go();
  }
  HostResult GoFailingAllocation(long nth) {
    host.ClearTrace();
    spy.count = 0;
    alloc_failure::Scope failing(nth);
    const HostResult result = host.Go();
    failed = alloc_failure::Failed();
    return result;
  }

  HostActionParams OnlyBlock() const {
    return host.blocks.size() == 1 ? host.blocks.begin()->first : nullptr;
  }

  testhost::PrivateUserState userState;
  FakeHost host{&PluginMain};
  bool failed = false;
};

// --- no parameter block

struct NoBlockCase {
  const char* name;
  HostResult code;
};

TEST_F(SendCommand, WithoutAParameterBlockDoesNothingElseAndAnswersZero) {
  const NoBlockCase cases[] = {{"refused", FourCC("NoBk")}, {"answers 0 but writes no block", 0}};
  for (const NoBlockCase& c : cases) {
    for (bool logOn : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (logOn ? ", log on" : ", log off"));
      host.ClearKnobs();
      host.FailEntry(kActions, 31, c.code);
      wxLog::EnableLogging(logOn);
      const int reportsBefore = staticReportRecord.count;

      EXPECT_EQ(Go(), 0);

      EXPECT_THAT(host.TraceLines(), ElementsAre("\"AI Action Manager Suite\" #31 (out=0x0)"))
          << "no parameter, no count, no action";
      ASSERT_EQ(spy.count, 1);
      EXPECT_EQ(spy.notes[0].logEnabled, logOn) << "the log scope opens only after a block was given";
      EXPECT_EQ(wxLog::IsEnabled(), logOn);
      EXPECT_THAT(host.blocks, IsEmpty());
      EXPECT_EQ(staticReportRecord.count, reportsBefore);
    }
  }
}

TEST_F(SendCommand, AFailingAnswerThatStillGivesABlockSendsAsUsual) {
  host.FailEntry(kActions, 31, FourCC("Fail"), /*writeOut=*/true);
  host.textCount = 1;
  EXPECT_EQ(Go(), 0);
  ASSERT_NE(OnlyBlock(), nullptr);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(FullTrace(OnlyBlock(), true))) << "only the block is tested";
}

// --- the text count decides the outline conversion and its undo

class SendCommandByCount : public SendCommand, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SendCommandByCount, AsksTheHostForExactlyThisSequence) {
  host.textCount = GetParam();
  const bool text = GetParam() >= 1;

  EXPECT_EQ(Go(), 0);

  ASSERT_NE(OnlyBlock(), nullptr);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(FullTrace(OnlyBlock(), text)));
  EXPECT_EQ(host.ActionsPlayed(), text ? kWithText : kWithoutText);
  EXPECT_EQ(host.TotalHeld(), 12) << "the matching-art suite is given back";
  EXPECT_EQ(host.unexpectedCalls, 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, SendCommandByCount, ::testing::Values(INT32_MIN, -1, 0, 1, 2, INT32_MAX),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           const int32_t count = info.param;
                           if (count == INT32_MIN) return std::string("Min");
                           if (count == INT32_MAX) return std::string("Max");
                           return count < 0 ? "Minus" + std::to_string(-count) : std::to_string(count);
                         });

TEST_F(SendCommand, FillsTheBlockWithTheSevenSaveParametersAndSavesWithIt) {
  EXPECT_EQ(Go(), 0);

  const HostActionParams block = OnlyBlock();
  ASSERT_NE(block, nullptr);
  const std::string name = HostPathText();
  ASSERT_LE(name.size(), 255u) << "this prefix's export path fits the host path text";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"'name' text", name},
      {"'frmt' text", "Adobe Illustrator Any Format Writer"},
      {"'crtr' integer", "6"},
      {"'ext.' integer", "0"},
      {"'incl' integer", "0"},
      {"'gprm' boolean", "0"},
      {"'cmpr' boolean", "0"},
  };
  std::vector<std::pair<std::string, std::string>> set;
  for (const testhost::ParamValue& value : host.blocks.at(block)) {
    set.emplace_back(testhost::KeyName(value.key) + " " + value.kind, value.value);
  }
  EXPECT_EQ(set, expected);

  const std::vector<testhost::Call> plays = host.CallsTo(kActions);
  ASSERT_FALSE(plays.empty());
  EXPECT_EQ(plays.back().entry, 25);
  EXPECT_THAT(plays.back().args,
              ElementsAre("\"adobe_saveDocumentAs\"", "3", Hex(reinterpret_cast<uintptr_t>(block))));
}

// --- every host call after the block fails

struct HostFailureCase {
  const char* name;
  bool refuseTextCount;
  std::vector<std::string> actions;
};

TEST_F(SendCommand, EveryHostCallAfterTheBlockFailingStillPlaysThroughAndAnswersZero) {
  const HostFailureCase cases[] = {
      {"parameters, actions and undo fail", false, kWithText},
      {"the text count's suite is refused as well", true, kWithoutText},
  };
  for (const HostFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.ClearKnobs();
    host.blocks.clear();
    host.textCount = 2;
    for (int entry : {25, 38, 44, 46}) host.FailEntry(kActions, entry, FourCC("Fail"));
    host.FailEntry(kUndo, 1, FourCC("Fail"));
    if (c.refuseTextCount) host.RefuseSuite("AI Matching Art Suite");
    const int reportsBefore = staticReportRecord.count;

    EXPECT_EQ(Go(), 0);

    EXPECT_EQ(host.ActionsPlayed(), c.actions);
    ASSERT_NE(OnlyBlock(), nullptr);
    EXPECT_THAT(host.blocks.at(OnlyBlock()), IsEmpty()) << "the host took none of the parameters";
    const size_t plays = std::count_if(c.actions.begin(), c.actions.end(), [](const std::string& a) { return a != "undo"; });
    EXPECT_EQ(host.CallsTo(kActions).size(), 1 + 7 + plays) << "all seven parameters were still set";
    EXPECT_EQ(staticReportRecord.count, reportsBefore) << "nothing is reported";
    EXPECT_TRUE(wxLog::IsEnabled());
  }
}

// --- wxWidgets' log switch

TEST_F(SendCommand, LogOutputIsOffForEveryHostCallAfterTheBlock) {
  host.textCount = 1;
  ASSERT_EQ(Go(), 0);
  const std::vector<HostCallNote> notes = spy.Notes();
  ASSERT_EQ(notes.size(), 12u);
  EXPECT_TRUE(notes[0].logEnabled) << "asking for the block";
  for (size_t i = 1; i < notes.size(); ++i) EXPECT_FALSE(notes[i].logEnabled) << "call " << i;
}

// Where the allocations of one use of the command lie, counted from its start.
struct Allocations {
  long afterBlock;      // the first one after the host gave the block: the import folder lookup
  long folderLookup;    // how many one import folder lookup makes
  long beforeParams;    // the first one of the host's first parameter call
  long afterLastCall;   // the first one after the last action or undo: the launch
};

class SendCommandFailing : public SendCommand {
 protected:
  void SetUp() override {
    SendCommand::SetUp();
    host.textCount = 1;
    ASSERT_EQ(Go(), 0);  // whatever is made once for good is made now
    {
      alloc_failure::Scope counting(kCountOnly);
      ASSERT_EQ(Go(), 0);
    }
    const std::vector<HostCallNote> notes = spy.Notes();
    ASSERT_EQ(notes.size(), 12u);
    ASSERT_EQ(notes[0].entry, 31);
    ASSERT_EQ(notes[1].entry, 44);
    at.afterBlock = notes[0].allocationsOut;
    at.beforeParams = notes[1].allocationsIn;
    at.afterLastCall = notes.back().allocationsOut;

    KelvoraPlugin* plugin = static_cast<KelvoraPlugin*>(host.globals);
    alloc_failure::Scope counting(kCountOnly);
    plugin->GetImportFolder();
    at.folderLookup = alloc_failure::Count();
    ASSERT_GT(at.folderLookup, 0);
    ASSERT_LT(at.afterBlock + at.folderLookup, at.beforeParams) << "the export path's own strings follow the lookup";
  }

  Allocations at{};
};

struct LogCase {
  const char* name;
  bool logOn;
  bool failing;
};

TEST_F(SendCommandFailing, LogSwitchIsBackAsItWasAfterAReturnAndAfterAnException) {
  const LogCase cases[] = {
      {"on, normal return", true, false},
      {"off, normal return", false, false},
      {"on, exception", true, true},
      {"off, exception", false, true},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    wxLog::EnableLogging(c.logOn);
    const HostResult result = c.failing ? GoFailingAllocation(at.afterBlock) : Go();
    EXPECT_EQ(result, c.failing ? kHostCantHappen : 0);
    EXPECT_EQ(wxLog::IsEnabled(), c.logOn);
  }
}

// A failed allocation at a chosen step. Inside wxWidgets' standard-paths code some allocations
// sit in destructors, where a failure ends the process instead of throwing; the steps below
// stay clear of those.
struct FailingStep {
  std::string name;
  long nth;
  bool actionsPlayed;  // whether the save had been played when the exception came
};

TEST_F(SendCommandFailing, AnExceptionAnswersCantRestoresTheLogAndNeverLeavesTheDocumentConverted) {
  std::vector<FailingStep> steps = {{"the import folder lookup", at.afterBlock, false}};
  for (long nth = at.afterBlock + at.folderLookup; nth < at.beforeParams; ++nth) {
    const bool ascii = nth == at.beforeParams - 1;
    steps.push_back({ascii ? "the ASCII copy" : "the export path, allocation " + std::to_string(nth), nth, false});
  }
  steps.push_back({"the launch's command line", at.afterLastCall, true});
  steps.push_back({"the launch's folder lookups", at.afterLastCall + 1, true});

  for (const FailingStep& step : steps) {
    SCOPED_TRACE(step.name);
    for (bool logOn : {true, false}) {
      wxLog::EnableLogging(logOn);
      EXPECT_EQ(GoFailingAllocation(step.nth), kHostCantHappen);
      EXPECT_TRUE(failed) << "the chosen allocation was made";
      EXPECT_EQ(wxLog::IsEnabled(), logOn);
      const std::vector<std::string> actions = host.ActionsPlayed();
      ExpectNothingLeftConverted(actions);
      if (step.actionsPlayed) {
        EXPECT_EQ(actions, kWithText) << "what was played stays played";
      } else {
        EXPECT_THAT(host.TraceLines(), ElementsAre("\"AI Action Manager Suite\" #31 (out=0x0)"));
      }
      EXPECT_EQ(host.TotalHeld(), 12);
    }
    wxLog::EnableLogging(true);
    EXPECT_EQ(Go(), 0) << "the next use starts afresh";
    EXPECT_EQ(host.ActionsPlayed(), kWithText);
  }
}

}  // namespace
