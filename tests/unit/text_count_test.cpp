// The text count: one acquisition, one query with both text types, one release, whatever the host
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "kelvora_plugin.h"

using testhost::FakeHost;
using testhost::FourCC;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

constexpr const char* kMatching = "AI Matching Art Suite";

const std::string kAcquireLine = expect::Acquire(kMatching, 7);
// These are the values at the moment of the call: two records going in, and both outputs still at
// their starting values.
const std::string kQueryLine = "\"AI Matching Art Suite\" #1 (records=2, matches=0x0, count=0)";
const std::string kReleaseLine = expect::Release(kMatching, 7);

// A started plug-in and a menu message as the host would pass it.
class TextCount : public ::testing::Test {
 protected:
  // If an assertion fails here, GoogleTest skips the test body but still runs TearDown().
  void SetUp() override {
    ASSERT_EQ(host_.Startup(), 0);
    plugin_ = static_cast<KelvoraPlugin*>(host_.globals);
    ASSERT_NE(plugin_, nullptr);
    // The message from the start-up is reused because CountTextObjects() takes its basic suite
    // from the message it is given.
    message_ = host_.lastMessage;
    // Drops the start-up's lines so that the tests can compare the whole trace with the count's
    // own calls.
    host_.ClearTrace();
  }
  void TearDown() override { host_.Shutdown(); }

  FakeHost host_{&PluginMain};
  KelvoraPlugin* plugin_ = nullptr;
  HostMessage message_{};
};

struct Answer {
  const char* name;
  int32_t textCount;  // what the host's document holds
  bool queryFails;
  // Only matters when queryFails is set: it decides whether the failing query still writes
  // textCount to its output.
  bool failureWritesCount;
  int32_t expected;
};

void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

// The return value is whatever the count variable holds after the query, and the result code does
// not change it. A failure that writes nothing leaves the initial 0 although the document holds 5,
// while a failure that writes 4 gives 4. Negative counts are not clamped.
const Answer kAnswers[] = {
    {"NoArt", 0, false, false, 0},
    {"OneText", 1, false, false, 1},
    {"NegativePassedThrough", -3, false, false, -3},
    {"FailedQueryWritingNothing", 5, true, false, 0},
    {"FailedQueryWritingItsCount", 4, true, true, 4},
};

// TextCount already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TextCountAnswer : public TextCount, public ::testing::WithParamInterface<Answer> {};

TEST_P(TextCountAnswer, ReturnsTheCountLeftAndReleasesTheSuiteOnce) {
  const Answer& answer = GetParam();
  host_.textCount = answer.textCount;
  if (answer.queryFails) host_.FailEntry(kMatching, 1, FourCC("Boom"), answer.failureWritesCount);

  EXPECT_EQ(plugin_->CountTextObjects(&message_), answer.expected);

  // The output is NULL and the count 0 when the host receives them.
  EXPECT_THAT(host_.TraceLines(), ElementsAre(kAcquireLine, kQueryLine, kReleaseLine));
  EXPECT_EQ(host_.held.count(kMatching), 0u);
  EXPECT_EQ(host_.unbalancedReleases, 0);
  EXPECT_EQ(host_.unexpectedCalls, 0);
  EXPECT_EQ(host_.TotalHeld(), 12) << "the start-up's suites are untouched";

  ASSERT_EQ(host_.matchRecordBytes.size(), 1u);
  const std::vector<uint8_t>& bytes = host_.matchRecordBytes[0];
  // Must be fatal, because the loop below reads up to byte 23.
  ASSERT_EQ(bytes.size(), 24u) << "two 12-byte records back to back";
  // The two text types in the order the records must carry them.
  const int16_t types[] = {12, 15};
  for (int record = 0; record < 2; ++record) {
    // Record 0 starts at byte 0 and record 1 at byte 12. The type is stored low byte first, so 12
    // appears as 0x0C, 0x00, and bytes 4 to 11 of both records must be zero.
    const uint8_t* r = bytes.data() + 12 * record;
    EXPECT_EQ(r[0], types[record] & 0xFF) << "record " << record;
    EXPECT_EQ(r[1], 0) << "record " << record;
    // Bytes 2-3 are fill and may hold anything.
    for (int i = 4; i < 12; ++i) EXPECT_EQ(r[i], 0) << "record " << record << " byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(HostAnswers, TextCountAnswer, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

TEST_F(TextCount, RefusedSuiteGivesZeroWithoutQueryOrRelease) {
  // A nonzero count makes a query that ran by mistake visible in the result.
  host_.textCount = 7;
  host_.RefuseSuite(kMatching, FourCC("NoSu"));

  EXPECT_EQ(plugin_->CountTextObjects(&message_), 0);

  // The refused acquisition is still traced, but with nothing held there must be no release to
  // match it.
  EXPECT_THAT(host_.TraceLines(), ElementsAre(kAcquireLine));
  EXPECT_TRUE(host_.matchRecordBytes.empty());
  EXPECT_EQ(host_.unbalancedReleases, 0);
  EXPECT_EQ(host_.TotalHeld(), 12);
}

TEST_F(TextCount, EveryCallAcquiresAndReleasesAnew) {
  host_.textCount = 2;
  EXPECT_EQ(plugin_->CountTextObjects(&message_), 2);
  // Changing the document's count between the calls shows that the second result comes from a new
  // query and not from a stored value.
  host_.textCount = 0;
  EXPECT_EQ(plugin_->CountTextObjects(&message_), 0);

  EXPECT_THAT(host_.TraceLines(),
              ElementsAre(kAcquireLine, kQueryLine, kReleaseLine, kAcquireLine, kQueryLine, kReleaseLine));
  EXPECT_EQ(host_.matchRecordBytes.size(), 2u);
  EXPECT_EQ(host_.held.count(kMatching), 0u);
}

// A second basic suite that logs what reaches it and forwards to the fake host's.
std::vector<std::string> gOwnBasicCalls;
// Forwarding to the fake host keeps its table and its held counts real, so the query still works
// and the release still balances.
HostResult OwnAcquire(const char* name, int32_t version, const void** table) {
  gOwnBasicCalls.push_back(expect::Acquire(name, version));
  return FakeHost::Current().Acquire(name, version, table);
}
HostResult OwnRelease(const char* name, int32_t version) {
  gOwnBasicCalls.push_back(expect::Release(name, version));
  return FakeHost::Current().Release(name, version);
}

TEST_F(TextCount, GoesThroughTheBasicSuiteOfTheMessageItIsGiven) {
  // The slots are read by position through HostBasicSuite: acquire first, release second.
  const void* ownTable[2] = {reinterpret_cast<const void*>(&OwnAcquire), reinterpret_cast<const void*>(&OwnRelease)};
  // Works on a copy so that the fixture's message keeps the host's own basic suite.
  HostMessage message = message_;
  message.basic = reinterpret_cast<const HostBasicSuite*>(ownTable);
  gOwnBasicCalls.clear();
  host_.textCount = 3;

  EXPECT_EQ(plugin_->CountTextObjects(&message), 3);

  // Both calls must arrive here. The query is absent because it goes through the acquired suite,
  // not the basic one.
  EXPECT_THAT(gOwnBasicCalls, ElementsAre(kAcquireLine, kReleaseLine));
  EXPECT_EQ(host_.held.count(kMatching), 0u);
}

}  // namespace
