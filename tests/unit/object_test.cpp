// The plug-in object's life through PluginMain, and the framework's suite acquisition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_failure.h"
#include "expectations.h"
#include "fake_host.h"
#include "kelvora_plugin.h"

using testhost::FakeHost;
using testhost::FourCC;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// The twelve suite globals seen through one pointer type, so a loop can read them whatever suite
// each one points to. The table holds the addresses of the globals, not their values, so a read
// after a start-up or shutdown sees the current pointer. The tests below also use the literal 12,
// which must follow any change in length here.
const void* const* SuiteGlobals[] = {
    reinterpret_cast<const void* const*>(&accessSuite),  reinterpret_cast<const void* const*>(&pluginsSuite),
    reinterpret_cast<const void* const*>(&notifierSuite), &contextSuite, &userSuite, &filePathSuite, &foldersSuite,
    &blocksSuite, reinterpret_cast<const void* const*>(&menuSuite),
    reinterpret_cast<const void* const*>(&unicodeStringSuite),
    reinterpret_cast<const void* const*>(&actionManagerSuite), reinterpret_cast<const void* const*>(&undoSuite),
};

int SuiteGlobalsSet() {
  int set = 0;
  // The comparison adds 1 for a global that points to a suite and 0 for a null one.
  for (const void* const* global : SuiteGlobals) set += *global != nullptr;
  return set;
}

TEST(PluginObject, CreationFailureAnswersOutOfMemoryAndLeavesNoObject) {
  FakeHost host(&PluginMain);
  // The report record is shared by the whole process and earlier tests may have added to it, so
  // only the difference counts.
  const int reportsBefore = staticReportRecord.count;
  HostResult result;
  {
    // Armed with 0, the first allocation inside Startup fails. The host is built before this line
    // because its own allocations would otherwise use up the failure, and the inner block disarms
    // the counter before the checks run.
    alloc_failure::Scope failFirst(0);
    result = host.Startup();
  }
  EXPECT_EQ(result, kHostOutOfMemory);
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_THAT(host.calls, IsEmpty()) << "no constructor or start-up may run";
  EXPECT_EQ(staticReportRecord.count, reportsBefore + 1);
  EXPECT_EQ(staticReportRecord.lastCode, kHostOutOfMemory);

  // Without an object every later message but a new start-up is answered 0 and does nothing.
  EXPECT_EQ(host.Go(), 0);
  EXPECT_EQ(host.Send("SP Access", "Reload"), 0);
  EXPECT_EQ(host.Shutdown(), 0);
  EXPECT_THAT(host.calls, IsEmpty());
  EXPECT_EQ(host.Startup(), 0) << "a new start-up after the failure makes the object";
  EXPECT_NE(host.globals, nullptr);
  EXPECT_EQ(host.Shutdown(), 0);
}

TEST(PluginObject, ShutdownReleasesTheSuitesDeletesTheObjectAndClearsTheField) {
  FakeHost host(&PluginMain);
  ASSERT_EQ(host.Startup(), 0);
  ASSERT_NE(host.globals, nullptr);
  EXPECT_EQ(host.TotalHeld(), 12);
  EXPECT_EQ(SuiteGlobalsSet(), 12);
  // Drops the start-up calls, so that the comparison at the end sees the shutdown alone.
  host.ClearTrace();

  EXPECT_EQ(host.Shutdown(), 0);
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
  // The host's count and the plug-in's pointers are checked apart: a suite could be given back
  // while its global still pointed to it.
  EXPECT_EQ(SuiteGlobalsSet(), 0);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expect::Releases())) << "released in list order, nothing else";
}

TEST(PluginObject, NewObjectCarriesTheNameAndNulBytesToTheEndOfTheField) {
  // An invented reference, which the test only compares.
  Plugin* plugin = CreatePluginInstance(reinterpret_cast<HostPluginRef>(0x1234));
  ASSERT_NE(plugin, nullptr);
  EXPECT_NE(dynamic_cast<KelvoraPlugin*>(plugin), nullptr);
  EXPECT_EQ(plugin->pluginRef, reinterpret_cast<HostPluginRef>(0x1234));
  // The initialiser writes 7 letters and fills the other 249 bytes with zero. Comparing all 256
  // finds leftovers behind the first NUL, which a string comparison would miss.
  char expected[256] = "Kelvora";
  EXPECT_EQ(std::memcmp(plugin->pluginName, expected, sizeof expected), 0) << "nothing of \"Plugin\" is left";
  delete plugin;
}

TEST(PluginObject, DeletingTheObjectReleasesNothingAndChangesNoGlobal) {
  FakeHost host(&PluginMain);
  ASSERT_EQ(host.Startup(), 0);
  host.ClearTrace();
  const void* before[12];
  for (int i = 0; i < 12; ++i) before[i] = *SuiteGlobals[i];

  // Deletes the object directly, past PluginMain, to show that the destructor alone touches no
  // suite.
  delete static_cast<Plugin*>(host.globals);
  // Without this the host would hand the deleted object's address to the next start-up.
  host.globals = nullptr;

  EXPECT_THAT(host.calls, IsEmpty());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(*SuiteGlobals[i], before[i]) << "suite global " << i;
  // Give the suites back for the next test in this process.
  ASSERT_EQ(host.Startup(), 0);
  host.Shutdown();
}

TEST(PluginObject, RebindOfNullDoesNothingAndOfAnObjectChangesNoField) {
  RebindReloadedPlugin(nullptr);

  Plugin* plugin = CreatePluginInstance(reinterpret_cast<HostPluginRef>(0x77));
  ASSERT_NE(plugin, nullptr);
  // Values a fresh object is unlikely to hold, so that a rebind which reset these fields would
  // show up in the byte comparison.
  plugin->lastError = FourCC("XYZW");
  plugin->lastErrorTime = 1234;
  plugin->lockCount = 3;
  // Sized by the derived class, so the copy also covers what it adds to Plugin.
  unsigned char before[sizeof(KelvoraPlugin)];
  std::memcpy(before, plugin, sizeof before);
  RebindReloadedPlugin(plugin);
  EXPECT_EQ(std::memcmp(before, plugin, sizeof before), 0);
  EXPECT_NE(dynamic_cast<KelvoraPlugin*>(plugin), nullptr);
  delete plugin;
}

// A start-up whose nth acquisition is refused.
class RefusedSuite : public ::testing::TestWithParam<size_t> {};

TEST_P(RefusedSuite, AnswersItsCodeReleasesWhatCameBeforeInOrderAndDeletesTheObject) {
  const size_t refused = GetParam();
  const auto& suites = expect::AllSuites();
  FakeHost host(&PluginMain);
  const HostResult code = FourCC("NoSu");
  host.RefuseSuite(suites[refused].first, code);

  EXPECT_EQ(host.Startup(), code);

  std::vector<std::string> expected;
  // The refused attempt is itself in the trace, hence the <= here and the < for the releases. With
  // refused = 2 the trace is acquire 0, 1, 2 and then release 0, 1.
  for (size_t i = 0; i <= refused; ++i) expected.push_back(expect::Acquire(suites[i].first, suites[i].second));
  for (size_t i = 0; i < refused; ++i) expected.push_back(expect::Release(suites[i].first, suites[i].second));
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expected)) << "no menu item, no other host call";
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(SuiteGlobalsSet(), 0);
  EXPECT_EQ(host.globals, nullptr) << "the object is deleted";
  EXPECT_EQ(expect::VisibleWindows(), 0);
}

// The end of the range is exclusive, giving the indexes 0 to 11.
INSTANTIATE_TEST_SUITE_P(EachOfTwelve, RefusedSuite, ::testing::Range<size_t>(0, 12),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = expect::AllSuites()[info.param].first;
                           std::string clean;
                           // Test names may not hold spaces or hyphens, so "SP Plug-ins Suite"
                           // becomes "SPPluginsSuite". The cast keeps a negative char from
                           // reaching isalnum, where it would be undefined.
                           for (char c : name) if (isalnum(static_cast<unsigned char>(c))) clean += c;
                           return clean;
                         });

}  // namespace
