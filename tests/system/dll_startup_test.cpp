// The built Kelvora.aip driven only through its exported PluginMain: its own start-up, its own
// exception handling and its answer to the update message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "suites.h"

using testhost::FakeHost;
using testhost::FourCC;
using testhost::LoadedPlugin;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

TEST(DllStartup, StartsWithTheWholeTraceAndAnswersTheUpdateWithNoCall) {
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  ASSERT_NE(plugin.Entry(), nullptr);
  FakeHost host(plugin.Entry());

  EXPECT_EQ(host.Startup(), 0);
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expect::StartupTrace()));
  EXPECT_THAT(host.strings, IsEmpty());
  EXPECT_NE(host.globals, nullptr);
  EXPECT_EQ(menuSuite, nullptr) << "the library's own globals were set, not this program's";

  host.ClearTrace();
  EXPECT_EQ(host.Send("AI Menu", "AI Update"), 0);
  EXPECT_EQ(host.Send("AI Menu", "AI Nothing"), 0);
  EXPECT_EQ(host.Send("ai menu", "AI Go"), 0);
  EXPECT_THAT(host.calls, IsEmpty());

  EXPECT_EQ(host.Shutdown(), 0);
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
  EXPECT_EQ(host.unexpectedCalls, 0);
  EXPECT_EQ(expect::VisibleWindows(), 0);
}

// The string wrapper's exception is thrown and caught inside the library.
TEST(DllStartup, RefusedMenuTextEndsTheStartUpWithItsCode) {
  LoadedPlugin plugin;
  ASSERT_NE(plugin.Entry(), nullptr);
  FakeHost host(plugin.Entry());
  host.FailEntry("AI Unicode String Suite", 6, FourCC("Nope"), true);

  EXPECT_EQ(host.Startup(), FourCC("Nope"));

  std::vector<std::string> expected = expect::StartupTrace();
  expected.resize(12 + 5);  // the acquisitions, the framework's three calls, the make and the copy
  expected.push_back("\"AI Unicode String Suite\" #3 (s1:\"Send to Kelvora\")");
  expected.push_back("\"AI Unicode String Suite\" #3 (s2:\"Send to Kelvora\")");
  EXPECT_THAT(host.TraceLines(), ElementsAreArray(expected));
  EXPECT_THAT(host.CallsTo("AI Menu Suite"), IsEmpty());
  EXPECT_THAT(host.strings, IsEmpty());
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_EQ(expect::VisibleWindows(), 0);
}

}  // namespace
