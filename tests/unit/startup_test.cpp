// The start-up message: the suites, the framework's calls to the host and the one menu item,
// what each refusal of the host leaves behind, and a reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "kelvora_plugin.h"
#include "scoped.h"

using testhost::Basic;
using testhost::FakeHost;
using testhost::FourCC;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

using expect::Acquisitions;
using expect::Releases;

// The lines of a start-up that follow the twelve acquisitions.
const std::string kName = "\"SP Plug-ins Suite\" #23 (plugin=0x5eed0001, \"Kelvora\")";
const std::string kNotifier =
    "\"AI Notifier Suite\" #0 (plugin=0x5eed0001, \"Kelvora App Started Notifier\", "
    "\"AI Application Started Notifier\", NULL)";
const std::string kHold = "\"SP Access Suite\" #0 (plugin=0x5eed0001, out)";
// 15 is the length of "Send to Kelvora" without a terminating NUL. The string made here is the
// temporary, s1 in the trace.
const std::string kMakeText = "\"AI Unicode String Suite\" #0 (held=NULL, \"Send to Kelvora\", 15, 0)";
// Copies s1 into an empty destination; the copy is the second host string, s2.
const std::string kCopyText = "\"AI Unicode String Suite\" #6 (dest=NULL, src=s1:\"Send to Kelvora\")";
// The temporary goes as soon as the copy has been tried, whether or not the copy succeeded, and
// before the menu item is added.
const std::string kDisposeTemporary = "\"AI Unicode String Suite\" #3 (s1:\"Send to Kelvora\")";
// The item is given the copy, s2, so s2 has to stay alive until this call has returned.
const std::string kAddItem =
    "\"AI Menu Suite\" #0 (plugin=0x5eed0001, \"sendtokv\", group=\"Print\", text=s2:\"Send to Kelvora\", 0)";
const std::string kDisposeItemText = "\"AI Unicode String Suite\" #3 (s2:\"Send to Kelvora\")";
// The handle is a parameter because it shows what the add-item call left behind: 0x0 when the host
// wrote none, otherwise the handle it wrote.
std::string SetCommand(const char* handle) { return std::string("\"AI Menu Suite\" #27 (handle=") + handle + ", '1', 1)"; }

TEST(Startup, AnswersZeroWithTheWholeTraceInOrder) {
  FakeHost host(&PluginMain);
  const int reportsBefore = staticReportRecord.count;

  EXPECT_EQ(host.Startup(), 0);

  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expect::StartupTrace()));
  const std::vector<testhost::Call> menu = host.CallsTo("AI Menu Suite");
  ASSERT_EQ(menu.size(), 2u) << "the item is added once and its command key set once";
  EXPECT_EQ(menu[0].entry, 0);
  EXPECT_EQ(menu[1].entry, 27);
  EXPECT_THAT(host.strings, IsEmpty()) << "both host strings are disposed of";
  // Together with the empty list above, this shows that s1 and s2 were both made and both disposed
  // of, not that none was ever made.
  EXPECT_EQ(host.stringsMade, 2);
  EXPECT_EQ(host.unexpectedCalls, 0);
  EXPECT_EQ(host.TotalHeld(), 12);
  EXPECT_NE(host.globals, nullptr);
  EXPECT_EQ(staticReportRecord.count, reportsBefore);
  EXPECT_EQ(expect::VisibleWindows(), 0);
  // The suite globals belong to the process, so the suites are given back before the next test
  // starts its own host.
  host.Shutdown();
}

// One host entry that fails during start-up, and what must follow. A non-zero answer is both the
// code the entry returns and the code start-up must pass on; 0 marks a result the plug-in drops,
// so start-up still succeeds.
struct StartupFailure {
  const char* name;
  const char* suite;
  int entry;
  bool writeOut;  // whether the failing entry still writes its out-parameter
  HostResult answer;
  // The complete rest of the trace, clean-up included; a call too many fails the test just as a
  // missing one does.
  std::vector<std::string> afterAcquisitions;
};

const HostResult kRefused = FourCC("Nope");

// The rows copy the trace strings above when they are initialised, so the table has to stay below
// them in this file. A refused item does not end the sequence at once: the command key is still
// set, with whatever handle there is, and s2 is still disposed of before the code is answered.
const StartupFailure kStartupFailures[] = {
    {"PluginNameRefused", "SP Plug-ins Suite", 23, false, kRefused, {kName}},
    {"NotifierRefused", "AI Notifier Suite", 0, false, kRefused, {kName, kNotifier}},
    {"StringNotMade", "AI Unicode String Suite", 0, false, kRefused, {kName, kNotifier, kHold, kMakeText}},
    {"StringNotCopied", "AI Unicode String Suite", 6, false, kRefused,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary}},
    // The host made the copy and still refused: the temporary goes first, then the copy.
    {"StringCopiedAndRefused", "AI Unicode String Suite", 6, true, kRefused,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kDisposeItemText}},
    {"ItemRefusedWithoutHandle", "AI Menu Suite", 0, false, kRefused,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kAddItem, SetCommand("0x0"),
      kDisposeItemText}},
    {"ItemRefusedWithHandle", "AI Menu Suite", 0, true, kRefused,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kAddItem, SetCommand("0x4d0002"),
      kDisposeItemText}},
    // Results that are dropped: the start-up goes on and succeeds.
    {"CommandKeyRefused", "AI Menu Suite", 27, false, 0,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kAddItem, SetCommand("0x4d0002"),
      kDisposeItemText}},
    // The host wrote no access reference, so the item gets the first handle.
    {"HoldRefused", "SP Access Suite", 0, false, 0,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kAddItem, SetCommand("0x4d0001"),
      kDisposeItemText}},
    {"DisposeRefused", "AI Unicode String Suite", 3, false, 0,
     {kName, kNotifier, kHold, kMakeText, kCopyText, kDisposeTemporary, kAddItem, SetCommand("0x4d0002"),
      kDisposeItemText}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StartupFailure. Without it a failure message would show the parameter as raw bytes.
void PrintTo(const StartupFailure& failure, std::ostream* out) { *out << failure.name; }

class StartupRefusal : public ::testing::TestWithParam<StartupFailure> {};

TEST_P(StartupRefusal, AnswersTheCodeDisposesInOrderAndShowsNothing) {
  const StartupFailure& failure = GetParam();
  FakeHost host(&PluginMain);
  // A row that expects 0 still needs an entry that really fails, so the host returns 'Drop' there.
  // For CommandKeyRefused, entry 27 returns 'Drop' and Startup must answer 0; for NotifierRefused,
  // entry 0 returns 'Nope' and Startup must answer 'Nope'.
  host.FailEntry(failure.suite, failure.entry, failure.answer == 0 ? FourCC("Drop") : failure.answer,
                 failure.writeOut);
  const int reportsBefore = staticReportRecord.count;

  EXPECT_EQ(host.Startup(), failure.answer);

  std::vector<std::string> expected = Acquisitions();
  // The twelve acquisitions come first in every row, because the failing entries are called only
  // after all the suites are held.
  expected.insert(expected.end(), failure.afterAcquisitions.begin(), failure.afterAcquisitions.end());
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expected));
  EXPECT_THAT(host.strings, IsEmpty()) << "every host string made is disposed of";
  EXPECT_EQ(host.unexpectedCalls, 0);
  EXPECT_EQ(expect::VisibleWindows(), 0);
  if (failure.answer == 0) {
    EXPECT_NE(host.globals, nullptr) << "a dropped result keeps the object";
    EXPECT_EQ(staticReportRecord.count, reportsBefore);
    host.Shutdown();
    // The checks below hold only for a refusal that start-up passes on, after which no object is
    // left to shut down.
    return;
  }
  EXPECT_EQ(host.globals, nullptr) << "the object is deleted and the field cleared";
  EXPECT_EQ(staticReportRecord.count, reportsBefore + 1);
  EXPECT_EQ(staticReportRecord.lastCode, failure.answer);
  // The framework's steps are not undone: deleting the object releases nothing.
  EXPECT_EQ(host.TotalHeld(), 12);
}

INSTANTIATE_TEST_SUITE_P(Each, StartupRefusal, ::testing::ValuesIn(kStartupFailures),
                         [](const ::testing::TestParamInfo<StartupFailure>& info) { return info.param.name; });

TEST(StartupReload, AcquiresTheSuitesAgainAndAddsNoSecondItem) {
  FakeHost host(&PluginMain);
  ASSERT_EQ(host.Startup(), 0);
  // Kept to prove that unload and reload work on this same object instead of making another.
  void* const object = host.globals;
  host.ClearTrace();

  EXPECT_EQ(host.Send("SP Access", "Unload"), 0);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(Releases()));
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.globals, object) << "the object outlives the unload";
  host.ClearTrace();

  EXPECT_EQ(host.Send("SP Access", "Reload"), 0);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(Acquisitions())) << "no menu item and no other call";
  EXPECT_EQ(host.TotalHeld(), 12);
  EXPECT_EQ(host.globals, object);
  // This count runs on from the first start-up, since clearing the trace does not reset it; a
  // reload that built the menu text again would raise it to 4.
  EXPECT_EQ(host.stringsMade, 2) << "the menu text is not made again";

  host.ClearTrace();
  EXPECT_EQ(host.Send("AI Menu", "AI Update"), 0) << "messages reach the plug-in again";
  EXPECT_THAT(host.calls, IsEmpty());
  // The shutdown has to release what the reload acquired, not the suites already given back by the
  // unload.
  EXPECT_EQ(host.Shutdown(), 0);
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
  EXPECT_EQ(expect::VisibleWindows(), 0);
}

// A host may hand another basic suite with any message, as after a reload: whatever a message
// acquires or releases goes through the basic suite of that message, not one kept from before.
struct CarriedMessage {
  const char* caller;
  const char* selector;
  Basic table;
  // A function, not a finished list, because the expected lines depend on the table the message
  // carries. A call through the pointer cannot use default arguments, so the table is passed each
  // time.
  std::vector<std::string> (*expected)(Basic table);
};

// During a Go the twelve suites are already held. Only the matching-art suite is acquired, for the
// text count, and given back within the same message.
std::vector<std::string> CountsText(Basic table) {
  return {expect::Acquire("AI Matching Art Suite", 7, table), expect::Release("AI Matching Art Suite", 7, table)};
}

// The order matters, since all rows run on one host. Unload releases through the second table,
// Reload acquires through the first, and the Go and Shutdown after it use the second again. A
// basic suite kept from the message before would therefore show in the trace. The last row also
// releases through one table what was acquired through the other.
const CarriedMessage kCarriedAfterStartup[] = {
    {"AI Menu", "AI Go", Basic::kSecond, CountsText},
    {"SP Access", "Unload", Basic::kSecond, Releases},
    {"SP Access", "Reload", Basic::kFirst, Acquisitions},
    {"AI Menu", "AI Go", Basic::kSecond, CountsText},
    {"SP Interface", "Shutdown", Basic::kSecond, Releases},
};

TEST(StartupReload, EachMessageAcquiresAndReleasesThroughItsOwnBasicSuite) {
  // Declared before the host, so it is destroyed after it and the private folders outlast the
  // plug-in.
  const testhost::PrivateUserState userState;  // the command runs, but on folders of its own
  ASSERT_TRUE(userState.Ok());
  FakeHost host(&PluginMain);
  ASSERT_EQ(host.Startup(), 0);

  for (const CarriedMessage& message : kCarriedAfterStartup) {
    host.ClearTrace();
    host.CarryBasic(message.table);
    EXPECT_EQ(host.Send(message.caller, message.selector), 0);
    // Only the basic suite's lines are compared, because a Go also calls the action manager, which
    // is not the subject here.
    EXPECT_THAT(expect::BasicSuiteLines(host), ElementsAreArray(message.expected(message.table)))
        << message.caller << "/" << message.selector << " carrying the " << testhost::BasicName(message.table)
        << " suite";
  }
  // The last row was the shutdown, so the object is already gone and the test ends without another
  // one.
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
}

}  // namespace
