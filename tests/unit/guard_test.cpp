// The message guard: what each answer or exception of a routed operation becomes for the host,
// what the failure report records, and the menu messages the dispatcher does not route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <functional>
#include <ostream>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "kelvora_plugin.h"

using testhost::FakeHost;
using testhost::FourCC;
using ::testing::IsEmpty;

namespace {

// Checks what becomes of the answer or exception of a menu operation, both when HandleMessage is
// called directly and when the message comes through PluginMain. The fixture starts the plug-in on
// a fake host and swaps in a scripted object, so a test sets go, sends the command and compares
// the answer with the growth of staticReportRecord. That record outlives a single test, so tests
// work with differences in its count. The clock gNow is shared too and stands still unless a test
// moves it, which makes the repeat rule predictable.
int64_t gNow = 0;
int64_t FakeClock() { return gNow; }

// The plug-in with menu operations that answer or throw what a test chooses.
class ScriptedPlugin : public KelvoraPlugin {
 public:
  using KelvoraPlugin::KelvoraPlugin;

  // The count and the message pointer are stored before go() runs, because go() may throw and the
  // tests still read both afterwards.
  HostResult OnMenuGo(HostMessage* message) override {
    ++goCalls;
    lastMessage = message;
    return go();
  }
  HostResult OnMenuUpdate(HostMessage*) override {
    ++updateCalls;
    return FourCC("UPDT");
  }

  // The default succeeds, so a test that sets nothing gets 0. An empty std::function would throw
  // std::bad_function_call when called.
  std::function<HostResult()> go = [] { return HostResult{0}; };
  int goCalls = 0;
  int updateCalls = 0;
  HostMessage* lastMessage = nullptr;
};

// Thrown to show that a type derived from ai::Error keeps its own code and is not answered like a
// foreign exception.
class DerivedError : public ai::Error {
 public:
  using ai::Error::Error;
};

// A started plug-in whose object is replaced by a ScriptedPlugin that owns the suites the
// start-up acquired, with the report on a clock the test sets.
class GuardFixture : public ::testing::Test {
 protected:
  // The order matters. The suite set is detached from the original object before that object is
  // deleted, then handed to the scripted one, so exactly one object refers to it at the end. The
  // trace is cleared and the report count read last, so nothing that start-up did shows up in a
  // test's expectations.
  void SetUp() override {
    savedClock_ = ReportClock;
    ReportClock = &FakeClock;
    gNow = 1000;
    ASSERT_EQ(host.Startup(), 0);
    Plugin* original = static_cast<Plugin*>(host.globals);
    SuiteSet* suites = original->suites;
    original->suites = nullptr;
    delete original;
    plugin = new ScriptedPlugin(host.pluginRef);
    ASSERT_NE(plugin, nullptr);
    plugin->suites = suites;
    host.globals = plugin;
    host.ClearTrace();
    reportsBefore_ = staticReportRecord.count;
  }

  // Shutdown receives the scripted object through host.globals, and the held count must fall to 0,
  // which shows that the suites taken over in SetUp are given back. The real clock returns only
  // after that.
  void TearDown() override {
    EXPECT_EQ(host.Shutdown(), 0);
    EXPECT_EQ(host.TotalHeld(), 0);
    ReportClock = savedClock_;
  }

  int Recorded() const { return staticReportRecord.count - reportsBefore_; }

  // The menu command straight into the guard, as PluginMain would call it.
  HostResult GuardGo() {
    // Works on a copy of the host's last message, with globals set to the scripted object
    // whichever message came last. The copy is a member, so its address stays valid for comparison
    // after the call.
    message = host.lastMessage;
    message.globals = plugin;
    return plugin->HandleMessage("AI Menu", "AI Go", &message);
  }

  FakeHost host{&PluginMain};
  ScriptedPlugin* plugin = nullptr;
  HostMessage message{};

 private:
  int64_t (*savedClock_)() = nullptr;
  int reportsBefore_ = 0;
};

// --- The guard's answers

struct GuardCase {
  const char* name;
  std::function<HostResult()> go;
  HostResult answer;
  bool recorded;
};

const HostResult kOther = FourCC("XYZW");

// A thrown ai::Error is expected to end like a returned code of the same value: 0 and
// kHostUnhandledMessage become 0 without a record, other codes pass through. Any other exception
// becomes kHostCantHappen. The lambdas that only throw spell out their return type, since it would
// otherwise be deduced as void and not fit go.
const GuardCase kGuardCases[] = {
    {"AnswersZero", [] { return HostResult{0}; }, 0, false},
    {"AnswersUnhandled", [] { return kHostUnhandledMessage; }, 0, false},
    {"AnswersAnotherCode", [] { return kOther; }, kOther, true},
    {"AnswersAFilteredCode", [] { return FourCC("STOP"); }, FourCC("STOP"), false},
    {"ThrowsErrorOfZero", []() -> HostResult { throw ai::Error(0); }, 0, false},
    {"ThrowsErrorOfUnhandled", []() -> HostResult { throw ai::Error(kHostUnhandledMessage); }, 0, false},
    {"ThrowsErrorOfAnotherCode", []() -> HostResult { throw ai::Error(kOther); }, kOther, true},
    {"ThrowsDerivedError", []() -> HostResult { throw DerivedError(FourCC("DRVD")); }, FourCC("DRVD"), true},
    {"ThrowsBadAlloc", []() -> HostResult { throw std::bad_alloc(); }, kHostCantHappen, true},
    {"ThrowsLengthError", []() -> HostResult { throw std::length_error("too long"); }, kHostCantHappen, true},
    {"ThrowsOutOfRange", []() -> HostResult { throw std::out_of_range("position"); }, kHostCantHappen, true},
    {"ThrowsANonStandardType", []() -> HostResult { throw 42; }, kHostCantHappen, true},
};

enum class Path { kPluginMain, kHandleMessage };

// GoogleTest finds these overloads by argument-dependent lookup and prints the name in failure
// messages; without one it would dump the bytes of the struct.
void PrintTo(const GuardCase& guardCase, std::ostream* out) { *out << guardCase.name; }
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::kPluginMain ? "PluginMain" : "HandleMessage"); }

class GuardTable : public GuardFixture, public ::testing::WithParamInterface<std::tuple<GuardCase, Path>> {};

// For example, kOther through PluginMain is reported by the guard at 1000 and again by PluginMain
// at 1000. The second report comes 0 seconds after the first with the same code, so the count
// grows by 1, not 2.
TEST_P(GuardTable, AnswersAndRecordsOnce) {
  const GuardCase& guardCase = std::get<0>(GetParam());
  const bool throughPluginMain = std::get<1>(GetParam()) == Path::kPluginMain;
  plugin->go = guardCase.go;

  const HostResult answer = throughPluginMain ? host.Go() : GuardGo();

  EXPECT_EQ(answer, guardCase.answer) << testhost::CodeName(answer);
  EXPECT_EQ(plugin->goCalls, 1);
  // Only the direct path passes the fixture's own message; through PluginMain the host supplies
  // another, so there is no address to compare.
  if (!throughPluginMain) {
    EXPECT_EQ(plugin->lastMessage, &message) << "the message is passed on unchanged";
  }
  // PluginMain reports the guard's answer once more; the repeat rule drops that.
  EXPECT_EQ(Recorded(), guardCase.recorded ? 1 : 0);
  // Without a new record, lastCode still holds whatever an earlier failure left there, so it is
  // checked only when one is expected.
  if (guardCase.recorded) {
    EXPECT_EQ(staticReportRecord.lastCode, guardCase.answer);
  }
  EXPECT_THAT(host.calls, IsEmpty()) << "the guard calls no host function";
  EXPECT_EQ(host.globals, plugin);
  EXPECT_TRUE(plugin->HoldsSuites());
  EXPECT_EQ(expect::VisibleWindows(), 0);
}

// Twelve cases on two paths give 24 tests, with names such as AnswersZero_PluginMain.
INSTANTIATE_TEST_SUITE_P(
    Each, GuardTable, ::testing::Combine(::testing::ValuesIn(kGuardCases), ::testing::Values(Path::kPluginMain, Path::kHandleMessage)),
    [](const ::testing::TestParamInfo<std::tuple<GuardCase, Path>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Path::kPluginMain ? "_PluginMain" : "_HandleMessage");
    });

using Guard = GuardFixture;

TEST_F(Guard, GuardAndPluginMainBothReportTheFailure) {
  // A clock that moves on by the repeat interval at every reading lets both reports through.
  ReportClock = [] { return gNow += 5; };
  plugin->go = [] { return kOther; };
  EXPECT_EQ(GuardGo(), kOther);
  EXPECT_EQ(Recorded(), 1) << "the guard reports";
  EXPECT_EQ(host.Go(), kOther);
  EXPECT_EQ(Recorded(), 3) << "the guard and then PluginMain report";
}

TEST_F(Guard, AfterCantTheNextMessageIsHandledNormally) {
  plugin->go = []() -> HostResult { throw std::bad_alloc(); };
  EXPECT_EQ(host.Go(), kHostCantHappen);
  EXPECT_EQ(Recorded(), 1);

  plugin->go = [] { return HostResult{0}; };
  EXPECT_EQ(host.Go(), 0);
  EXPECT_EQ(plugin->goCalls, 2);
  EXPECT_EQ(Recorded(), 1);
  EXPECT_EQ(host.globals, plugin);
  EXPECT_EQ(host.TotalHeld(), 12) << "the suites stay held";

  // The clock still reads 1000, so this failure repeats the first one within the interval. That is
  // why only its answer is checked and not the record count.
  plugin->go = []() -> HostResult { throw std::bad_alloc(); };
  EXPECT_EQ(host.Go(), kHostCantHappen) << "and the next failure is answered the same way";
  EXPECT_THAT(host.calls, IsEmpty());
}

// --- The failure report

using Report = GuardFixture;

TEST_F(Report, EachFilteredCodeIsAnsweredButNeverRecorded) {
  const HostResult kFiltered[] = {
      0x464D543F, 0x52465345, 0x41465452, 0x56414C44, 0x4D4F4F54, 0x54525348, 0x4348454B, 0x43484954, 0x544C544B,
      0x70466C73, 0x53214664, 0x21416371, 0x64735250, 0x736B7045, 0x444F4E45, 0x53544F50, 0x00000169,
  };
  for (HostResult code : kFiltered) {
    plugin->go = [code] { return code; };
    // Ten seconds is more than the repeat interval, so a missing record can only come from the
    // filter and not from the repeat rule.
    gNow += 10;
    EXPECT_EQ(host.Go(), code) << testhost::CodeName(code);
    EXPECT_EQ(Recorded(), 0) << testhost::CodeName(code);
  }
}

TEST_F(Report, FilteredCodesLeaveTheRepeatRuleAlone) {
  plugin->go = [] { return kOther; };
  EXPECT_EQ(host.Go(), kOther);
  plugin->go = [] { return FourCC("STOP"); };
  EXPECT_EQ(host.Go(), FourCC("STOP"));
  plugin->go = [] { return kOther; };
  // At 1001 the code is one second after its record at 1000 and is dropped. Had 'STOP' been
  // remembered in between, kOther would count as a different code and the total would be 2.
  gNow += 1;
  EXPECT_EQ(host.Go(), kOther);
  EXPECT_EQ(Recorded(), 1) << "the dropped 'STOP' did not become the last recorded code";
}

TEST_F(Report, CodesNextToTheFilteredOnesAreRecorded) {
  // 360 and 362 lie on either side of the filtered 0x169, which is 361, and "stop" differs from
  // the filtered "STOP" only in case. The clock stands still here, yet each code is recorded
  // because it differs from the one before it.
  const HostResult kKept[] = {kHostCantHappen, 360, 362, FourCC("stop"), FourCC("DONF"), kHostOutOfMemory};
  int expected = 0;
  for (HostResult code : kKept) {
    plugin->go = [code] { return code; };
    EXPECT_EQ(host.Go(), code);
    EXPECT_EQ(Recorded(), ++expected) << testhost::CodeName(code);
  }
}

TEST_F(Report, RepeatWithinFiveSecondsOfTheRecordedOneIsDropped) {
  const HostResult a = kOther;
  const HostResult b = FourCC("BBBB");
  struct Step {
    HostResult code;
    int64_t at;
    bool recorded;
  };
  // Time and code are both measured against the last recorded failure. After a is recorded again
  // at 1009, 1013 is 4 seconds later and dropped, while 1014 is 5 seconds later and recorded.
  const Step kSteps[] = {
      {a, 1000, true},   // first failure
      {a, 1004, false},  // 4 s after the recorded one
      {a, 1005, true},   // exactly 5 s after the recorded one, not after the dropped one
      {a, 1009, false},
      {b, 1009, true},   // another code
      {a, 1009, true},   // the last recorded code is now b
      {a, 1013, false},
      {a, 1014, true},
      {a, 2000, true},
  };
  int expected = 0;
  for (const Step& step : kSteps) {
    gNow = step.at;
    plugin->go = [code = step.code] { return code; };
    EXPECT_EQ(host.Go(), step.code) << "the host gets the code either way, at " << step.at;
    // One step adds at most one record, although the guard and PluginMain both report it, because
    // both reports fall on the same clock reading.
    if (step.recorded) ++expected;
    EXPECT_EQ(Recorded(), expected) << testhost::CodeName(step.code) << " at " << step.at;
  }
}

class ReportFirstFailure : public GuardFixture, public ::testing::WithParamInterface<std::tuple<int64_t, HostResult>> {};

// Times 0 and 4 are the critical ones: measured from a remembered time of 0, both lie inside the
// five seconds, so a rule that looked at time alone would drop the first failure.
TEST_P(ReportFirstFailure, IsAlwaysRecorded) {
  gNow = std::get<0>(GetParam());
  const HostResult code = std::get<1>(GetParam());
  plugin->go = [code] { return code; };
  EXPECT_EQ(host.Go(), code);
  EXPECT_EQ(Recorded(), 1);
  EXPECT_EQ(staticReportRecord.lastCode, code);
}

INSTANTIATE_TEST_SUITE_P(AtAnyTime, ReportFirstFailure,
                         ::testing::Combine(::testing::Values<int64_t>(0, 4, 1000),
                                            ::testing::Values(kHostCantHappen, kOther, HostResult{1})),
                         [](const ::testing::TestParamInfo<std::tuple<int64_t, HostResult>>& info) {
                           std::string name = "At" + std::to_string(std::get<0>(info.param)) + "_";
                           // Test names may hold only letters, digits and underscores, so other
                           // characters of the code's name are left out. The cast matters because
                           // isalnum is undefined for negative char values.
                           for (char c : testhost::CodeName(std::get<1>(info.param))) {
                             if (isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// --- Menu messages

TEST(MenuUpdate, AnswersZeroAndCallsNothing) {
  // Uses a plain host instead of the fixture, so the plug-in's own OnMenuUpdate runs and not the
  // scripted override.
  FakeHost host(&PluginMain);
  ASSERT_EQ(host.Startup(), 0);
  host.ClearTrace();
  const int reportsBefore = staticReportRecord.count;

  EXPECT_EQ(host.Send("AI Menu", "AI Update"), 0);
  EXPECT_THAT(host.calls, IsEmpty());
  EXPECT_EQ(staticReportRecord.count, reportsBefore);
  EXPECT_EQ(static_cast<Plugin*>(host.globals)->OnMenuUpdate(nullptr), 0) << "it reads nothing of the message";
  host.Shutdown();
}

using MenuRouting = GuardFixture;

TEST_F(MenuRouting, UnroutedCallersAndSelectorsAnswerZeroAndReportNothing) {
  // A failing answer makes a wrongly routed message visible in the result as well as in goCalls.
  plugin->go = [] { return kOther; };
  // The pairs vary case, drop or add one character, or leave the selector empty, so they pin down
  // an exact, case-sensitive match of both caller and selector.
  const std::pair<const char*, const char*> kUnrouted[] = {
      {"AI Menu", "AI Gone"},   {"AI Menu", "AI go"},      {"AI Menu", "AI GO"},    {"AI Menu", "AI Updat"},
      {"AI Menu", "AI Update "}, {"AI Menu", ""},          {"AI Menu", "Startup"},  {"ai menu", "AI Go"},
      {"AI MENU", "AI Go"},     {"Ai Menu", "AI Go"},      {"ai menu", "AI Update"}, {"AI MENU", "AI UPDATE"},
      {"AI Men", "AI Go"},      {"AI Menu ", "AI Go"},
  };
  for (const auto& message : kUnrouted) {
    EXPECT_EQ(host.Send(message.first, message.second), 0) << message.first << " / " << message.second;
    // The same pair goes straight to HandleMessage on a copy of the message, so the guard's own
    // routing is tested apart from PluginMain.
    HostMessage record = host.lastMessage;
    EXPECT_EQ(plugin->HandleMessage(message.first, message.second, &record), 0)
        << message.first << " / " << message.second;
  }
  EXPECT_EQ(plugin->goCalls, 0);
  EXPECT_EQ(plugin->updateCalls, 0);
  EXPECT_EQ(Recorded(), 0);
  EXPECT_THAT(host.calls, IsEmpty());
}

TEST_F(MenuRouting, GoAndUpdateReachTheirOperations) {
  // The scripted update answers a failing code, so its answer shows it was reached.
  EXPECT_EQ(host.Send("AI Menu", "AI Update"), FourCC("UPDT"));
  EXPECT_EQ(plugin->updateCalls, 1);
  EXPECT_EQ(host.Go(), 0);
  EXPECT_EQ(plugin->goCalls, 1);
  EXPECT_EQ(plugin->updateCalls, 1);
}

}  // namespace
