// The host's messages in orders a well-behaved host would not send, through the built library:
// scripted orders with their exact answers, and a long seeded random sequence checked against
// a model of the routing. Nothing may crash, leak the plug-in object or a suite, or answer a
// code that the routing does not give. The registry names no Kelvora program, so "AI Go"
// starts nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "scoped.h"

namespace {

using testhost::FakeHost;
using testhost::FourCC;

struct Message {
  const char* caller;
  const char* selector;
};

constexpr Message kStartup{"SP Interface", "Startup"};
constexpr Message kShutdown{"SP Interface", "Shutdown"};
constexpr Message kAbout{"SP Interface", "About"};
constexpr Message kUnload{"SP Access", "Unload"};
constexpr Message kReload{"SP Access", "Reload"};
constexpr Message kGo{"AI Menu", "AI Go"};
constexpr Message kUpdate{"AI Menu", "AI Update"};
constexpr Message kNotify{"AI Notifier", "AI Notify"};
// Near misses of the routed pairs, and pairs nothing routes: all reach the default handling.
constexpr Message kStrangers[] = {
    {"AI Menu", "AI Open"},     {"ai menu", "AI Go"},      {"AI Menu", "ai go"},       {"AI Menu ", "AI Go"},
    {"SP Interface", "startup"}, {"SP interface", "Shutdown"}, {"SP Access", "reload"}, {"SP Access", "Unload "},
    {"Kelvora", "Anything"},     {"", ""},
};

// Compares the text, not the pointers, and does so by exact case and length, so the stranger "AI
// Menu " with its trailing space does not count as "AI Menu".
bool Is(const Message& a, const Message& b) {
  return std::string(a.caller) == b.caller && std::string(a.selector) == b.selector;
}

// Set during static initialization. It has to stay above the test registration that uses
// Scenarios(), because within one source file such values are set in order of definition.
const int kAllSuites = static_cast<int>(expect::AllSuites().size());

// kUnloaded means the object still exists and the globals field still points at it, but no suite
// is held. The random test uses the values 0, 1 and 2 as indexes into its counts and prints them
// in this order, so a reordering here has to be carried over there.
enum class State { kNoObject, kLive, kUnloaded };

struct Expected {
  HostResult answer;
  // True when at least one host call is expected while the message is handled; how many or which
  // ones is not part of the prediction.
  bool callsHost;
};

// The routing as the host sees it: what each message answers in each state and whether it
// reaches the host's suites. failing is the code of an acquisition made to fail, or 0.
Expected Predict(State& state, const Message& message, HostResult failing) {
  if (Is(message, kStartup)) {
    // Also taken when unloaded: a startup then neither reacquires the suites nor changes the
    // state, and an armed failure stays unused.
    if (state != State::kNoObject) return {0, false};
    // The state stays as it was on failure, so a refused startup leaves no object and the next
    // startup is again a first one. A refused reload below likewise stays unloaded and can be
    // repeated.
    if (failing != 0) return {failing, true};
    state = State::kLive;
    return {0, true};
  }
  if (Is(message, kShutdown)) {
    // Read before the state is overwritten. Only a live object still holds suites to give back;
    // after an unload they are already released, so the shutdown makes no host call.
    const bool releases = state == State::kLive;
    state = State::kNoObject;
    return {0, releases};
  }
  if (Is(message, kReload)) {
    if (state != State::kUnloaded) return {0, false};
    if (failing != 0) return {failing, true};
    state = State::kLive;
    return {0, true};
  }
  if (Is(message, kUnload)) {
    if (state != State::kLive) return {0, false};
    state = State::kUnloaded;
    return {0, true};
  }
  // The command answers 0 in all three states; only the host calls tell whether it ran.
  if (Is(message, kGo)) return {0, state == State::kLive};
  return {0, false};
}

// What the command should play for a given number of text objects. With 3 it outlines the text
// before saving and undoes that afterwards, four actions in all; with 0 or -1 there is nothing to
// outline and so nothing to undo.
std::vector<std::string> ActionsFor(int32_t textCount) {
  if (textCount >= 1) return {"adobe_selectAll", "adobe_createOutline", "adobe_saveDocumentAs", "undo"};
  return {"adobe_selectAll", "adobe_saveDocumentAs"};
}

class MessageOrder : public ::testing::Test {
 protected:
  // If the library did not load, the assertion leaves before host_ is filled. gtest skips the test
  // body then but still runs TearDown, which is why TearDown tests host_ first.
  void SetUp() override {
    testhost::MakeFolders(roaming_.Path() + L"\\Kelvora\\Import");
    redirect_.emplace(roaming_.Path());
    destination_.Delete();
    ASSERT_TRUE(plugin_.Loaded());
    host_.emplace(plugin_.Entry());
    host_->saveWritesFile = false;
  }
  void TearDown() override {
    // Whatever the test left, the plug-in is shut down before the library goes; a reload first
    // points an object kept across a new mapping back at the library.
    if (host_ && host_->globals != nullptr) {
      // A test that stopped early may have left a refusal armed, which would make the reload below
      // fail as well. On an object that is already live the reload does nothing, so it can be sent
      // without knowing the state.
      host_->ClearKnobs();
      host_->Send("SP Access", "Reload");
      host_->Shutdown();
    }
    host_.reset();
    redirect_.reset();
  }

  // Meant for the unloaded state only: the object outlives the mapping and is reached again
  // through a reload. The entry point is fetched anew because the library may be mapped at another
  // address.
  void Remap() {
    plugin_.Unload();
    ASSERT_TRUE(plugin_.Load());
    host_->SetEntry(plugin_.Entry());
  }

  // Sends one message and checks it against what is expected of it; "" when it holds.
  std::string SendAndCheck(const Message& message, const Expected& expected, State state, void* object) {
    FakeHost& host = *host_;
    // Empties the call record so that the checks on host.calls below see this message alone.
    host.ClearTrace();
    const HostResult answer = host.Send(message.caller, message.selector);
    std::string problems;
    // Collects failures instead of stopping at the first, so one report shows all that went wrong
    // with a message.
    auto check = [&](bool holds, const std::string& what) {
      if (!holds) problems += " " + what + ";";
    };
    check(answer == expected.answer,
          "answered " + testhost::CodeName(answer) + " instead of " + testhost::CodeName(expected.answer));
    check(host.calls.empty() != expected.callsHost, expected.callsHost ? "made no host call" : "called the host");
    // The field must be set when unloaded too, not just when live; it is null only without an
    // object.
    check((host.globals == nullptr) == (state == State::kNoObject), "globals field " + testhost::Hex(
        reinterpret_cast<uintptr_t>(host.globals)));
    // A null object means the caller does not know the address yet, as right after a startup that
    // succeeded, so there is nothing to compare with.
    if (object != nullptr && state != State::kNoObject) check(host.globals == object, "the object changed");
    // All or nothing: a refused startup or reload must give back what it had acquired before the
    // refusal, or the count is not 0.
    check(host.TotalHeld() == (state == State::kLive ? kAllSuites : 0),
          "holds " + std::to_string(host.TotalHeld()) + " suites");
    check(host.unbalancedReleases == 0, "unbalanced releases");
    check(host.unexpectedCalls == 0, "unexpected calls");
    check(host.strings.empty(), "host strings left alive");
    if (Is(message, kGo) && expected.callsHost) {
      check(host.ActionsPlayed() == ActionsFor(host.textCount), "played the wrong actions");
    }
    // Dropped after each message so that the fake does not pile up these records over the ten
    // thousand messages of the random test.
    host.blocks.clear();
    host.matchRecordBytes.clear();
    return problems;
  }

  // Members are destroyed in reverse order, so the library outlives the host that holds its entry
  // point, and the folder outlives the redirection to it.
  testhost::TempFolder roaming_{L"kv-order-roaming"};
  std::optional<testhost::ScopedRoamingFolder> redirect_;
  testhost::ScopedRegistryValue destination_;
  testhost::LoadedPlugin plugin_;
  std::optional<FakeHost> host_;
};

// --- scripted orders

enum class Globals { kNull, kNew, kSame };

// Send and RemapLibrary fill this by position, so the field order has to match theirs.
struct Step {
  std::optional<Message> message;  // none: the library is unloaded and mapped again
  HostResult answer = 0;
  Globals globals = Globals::kNull;
  int held = 0;
  bool callsHost = false;
  const char* failSuite = nullptr;  // this suite's acquisition fails during the step
};

// Serves both as the code the fake host refuses with and as the answer expected from the plug-in,
// which must pass the host's code on unchanged.
constexpr HostResult kRefused = FourCC("NoSu");

Step Send(Message message, Globals globals, int held, bool callsHost, HostResult answer = 0,
          const char* failSuite = nullptr) {
  return {message, answer, globals, held, callsHost, failSuite};
}
// Only the missing message matters here; the test skips its checks for such a step, so the other
// values are not read.
Step RemapLibrary() { return {std::nullopt, 0, Globals::kSame, 0, false, nullptr}; }

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// gtest finds this by its name and argument type and uses it to show the parameter in its output;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Each order has to end with a null globals field and no held suites, since the test checks both
// after the last step. A failing suite is named in the step it affects and is cleared again after
// it, so in "FailedReloadThenReload" the second reload succeeds with no further setup.
std::vector<Scenario> Scenarios() {
  const int all = kAllSuites;
  using G = Globals;
  return {
      {"CommandBeforeStartup",
       {Send(kGo, G::kNull, 0, false), Send(kUpdate, G::kNull, 0, false), Send(kUnload, G::kNull, 0, false),
        Send(kStartup, G::kNew, all, true), Send(kGo, G::kSame, all, true), Send(kShutdown, G::kNull, 0, true)}},
      {"TwoStartups",
       {Send(kStartup, G::kNew, all, true), Send(kStartup, G::kSame, all, false), Send(kGo, G::kSame, all, true),
        Send(kShutdown, G::kNull, 0, true)}},
      {"ShutdownWithoutStartup",
       {Send(kShutdown, G::kNull, 0, false), Send(kShutdown, G::kNull, 0, false), Send(kStartup, G::kNew, all, true),
        Send(kShutdown, G::kNull, 0, true)}},
      {"ReloadWithoutUnload",
       {Send(kReload, G::kNull, 0, false), Send(kStartup, G::kNew, all, true), Send(kReload, G::kSame, all, false),
        Send(kReload, G::kSame, all, false), Send(kGo, G::kSame, all, true), Send(kShutdown, G::kNull, 0, true)}},
      {"UnloadTwice",
       {Send(kStartup, G::kNew, all, true), Send(kUnload, G::kSame, 0, true), Send(kUnload, G::kSame, 0, false),
        Send(kGo, G::kSame, 0, false), Send(kUpdate, G::kSame, 0, false), Send(kStartup, G::kSame, 0, false),
        Send(kReload, G::kSame, all, true), Send(kGo, G::kSame, all, true), Send(kShutdown, G::kNull, 0, true)}},
      {"ShutdownWhileUnloaded",
       {Send(kStartup, G::kNew, all, true), Send(kUnload, G::kSame, 0, true), Send(kShutdown, G::kNull, 0, false),
        Send(kGo, G::kNull, 0, false), Send(kReload, G::kNull, 0, false)}},
      {"MessagesAfterShutdown",
       {Send(kStartup, G::kNew, all, true), Send(kShutdown, G::kNull, 0, true), Send(kGo, G::kNull, 0, false),
        Send(kUpdate, G::kNull, 0, false), Send(kAbout, G::kNull, 0, false), Send(kNotify, G::kNull, 0, false),
        Send(kUnload, G::kNull, 0, false), Send(kReload, G::kNull, 0, false), Send(kShutdown, G::kNull, 0, false),
        Send(kStartup, G::kNew, all, true), Send(kShutdown, G::kNull, 0, true)}},
      {"UnloadMapAgainReload",
       {Send(kStartup, G::kNew, all, true), Send(kUnload, G::kSame, 0, true), RemapLibrary(),
        Send(kGo, G::kSame, 0, false), Send(kReload, G::kSame, all, true), Send(kGo, G::kSame, all, true),
        Send(kShutdown, G::kNull, 0, true)}},
      {"FailedReloadThenReload",
       {Send(kStartup, G::kNew, all, true), Send(kUnload, G::kSame, 0, true),
        Send(kReload, G::kSame, 0, true, kRefused, "AI Undo Suite"), Send(kGo, G::kSame, 0, false),
        Send(kReload, G::kSame, all, true), Send(kGo, G::kSame, all, true), Send(kShutdown, G::kNull, 0, true)}},
      {"FailedStartupThenStartup",
       {Send(kStartup, G::kNull, 0, true, kRefused, "AI Menu Suite"), Send(kGo, G::kNull, 0, false),
        Send(kShutdown, G::kNull, 0, false), Send(kStartup, G::kNew, all, true), Send(kShutdown, G::kNull, 0, true)}},
  };
}

class ScrambledOrder : public MessageOrder, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ScrambledOrder, AnswersAsTheRoutingGives) {
  FakeHost& host = *host_;
  void* object = nullptr;
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (!step.message) {
      Remap();
      continue;
    }
    if (step.failSuite != nullptr) host.FailEntry(step.failSuite, -1, kRefused);
    host.ClearTrace();
    const HostResult answer = host.Send(step.message->caller, step.message->selector);
    // Cleared right after the one message, so that a refusal cannot reach the next step.
    host.ClearKnobs();
    EXPECT_EQ(answer, step.answer) << step.message->caller << " / " << step.message->selector;
    EXPECT_EQ(host.calls.empty(), !step.callsHost);
    EXPECT_EQ(host.TotalHeld(), step.held);
    switch (step.globals) {
      case Globals::kNull:
        EXPECT_EQ(host.globals, nullptr);
        object = nullptr;
        break;
      case Globals::kNew:
        // Only non-null is asked for, not a different address: after a shutdown the new object may
        // land where the old one was.
        EXPECT_NE(host.globals, nullptr);
        object = host.globals;
        break;
      case Globals::kSame:
        EXPECT_EQ(host.globals, object);
        break;
    }
    EXPECT_EQ(host.unbalancedReleases, 0);
    EXPECT_EQ(host.unexpectedCalls, 0);
    EXPECT_TRUE(host.strings.empty());
  }
  EXPECT_EQ(host.globals, nullptr) << "every order ends without an object";
  EXPECT_EQ(host.TotalHeld(), 0);
}

// The scenario name becomes part of the test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(MessageOrder, ScrambledOrder, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// --- a long random sequence

uint64_t Seed() {
  char text[32];
  const DWORD length = GetEnvironmentVariableA("KELVORA_ORDER_SEED", text, sizeof text);
  // The call returns 0 when the variable is missing and the needed size when the buffer is too
  // small, so both cases fall through to the clock. Text that is not a number gives seed 0.
  if (length > 0 && length < sizeof text) return std::strtoull(text, nullptr, 10);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // The shift binds tighter than the exclusive or, so the tick count is moved up 20 bits and then
  // mixed into the counter.
  return static_cast<uint64_t>(now.QuadPart) ^ GetTickCount64() << 20;
}

// The quotes make the empty pair and stray spaces such as "Unload " visible in the history.
std::string Describe(const Message& message) { return std::string("\"") + message.caller + "\" / \"" + message.selector + "\""; }

TEST_F(MessageOrder, TenThousandRandomMessages) {
  constexpr int kMessages = 10000;
  const uint64_t seed = Seed();
  std::printf("message order seed %llu (replay: KELVORA_ORDER_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  // Takes the remainder of the raw generator output, which the standard fixes for a given seed,
  // whereas the library's distributions may differ between implementations. Each call uses up one
  // number, so adding, removing or reordering picks changes what an old seed replays. n must not
  // be 0.
  auto pick = [&](uint64_t n) { return static_cast<size_t>(random() % n); };

  const std::vector<std::pair<std::string, int>>& suites = expect::AllSuites();
  constexpr HostResult kCodes[] = {FourCC("NoSu"), FourCC("S!Fd"), FourCC("!MEM"), FourCC("CANT"), FourCC("STOP")};
  constexpr int32_t kTextCounts[] = {-1, 0, 1, 3};

  FakeHost& host = *host_;
  State state = State::kNoObject;
  void* object = nullptr;
  // Mirrors the refusal armed in the fake host; 0 means none, so the codes in kCodes must not be
  // 0.
  HostResult failing = 0;
  bool remapped = false;  // the library was mapped again; it may not shut down before a reload
  std::deque<std::string> recent;
  int counts[3] = {};
  int remaps = 0, refusals = 0;

  for (int i = 0; i < kMessages; ++i) {
    // Host-side events between messages: an acquisition made to fail, the document changing,
    // the library mapped again while unloaded.
    if (failing == 0 && pick(12) == 0) {
      const auto& suite = suites[pick(suites.size())];
      failing = kCodes[pick(std::size(kCodes))];
      host.FailEntry(suite.first, -1, failing);
      recent.push_back("  (" + suite.first + " will refuse with " + testhost::CodeName(failing) + ")");
      ++refusals;
    }
    if (pick(8) == 0) host.textCount = kTextCounts[pick(std::size(kTextCounts))];
    if (state == State::kUnloaded && pick(10) == 0) {
      Remap();
      remapped = true;
      ++remaps;
      recent.push_back("  (library mapped again)");
    }

    Message message = kGo;
    // Out of 20 draws, 13 to 19 fall to the default, so the command makes up 7 in 20 messages.
    // Shutdown gets only 1, which leaves an object time to go through several unloads and reloads.
    switch (pick(20)) {
      case 0: case 1: message = kStartup; break;
      case 2: message = kShutdown; break;
      case 3: case 4: message = kUnload; break;
      case 5: case 6: message = kReload; break;
      case 7: message = kAbout; break;
      case 8: case 9: message = kUpdate; break;
      case 10: message = kNotify; break;
      case 11: case 12: message = kStrangers[pick(std::size(kStrangers))]; break;
      default: message = kGo; break;
    }
    // Replaced before the prediction, so the model and the plug-in are given the same message.
    if (remapped && Is(message, kShutdown)) message = kReload;

    // Kept because Predict overwrites the state, and the lines below need to know where the
    // message started from.
    const State before = state;
    const Expected expected = Predict(state, message, failing);
    const bool acquires = (Is(message, kStartup) && before == State::kNoObject) ||
                          (Is(message, kReload) && before == State::kUnloaded);
    // Cleared even if the reload is refused; from then on a shutdown may be sent while the object
    // is still unloaded.
    if (Is(message, kReload) && before == State::kUnloaded) remapped = false;
    if (before == State::kNoObject && state == State::kLive) object = nullptr;  // a new object

    const std::string problems = SendAndCheck(message, expected, state, object);
    // A refusal stays armed through messages that acquire nothing, such as the command or a second
    // startup, and is withdrawn once an acquiring message has met it.
    if (acquires && failing != 0) {
      host.ClearKnobs();
      failing = 0;
    }
    // Learned from the host after a successful startup; later messages are then held to this
    // address until the object is gone.
    if (state != State::kNoObject && object == nullptr) object = host.globals;
    if (state == State::kNoObject) object = nullptr;
    ++counts[static_cast<int>(state)];

    // Shows the predicted answer; a differing real one appears in the problem text. Host-side
    // events share the 24 lines, so fewer than 24 messages may be listed.
    recent.push_back(std::to_string(i + 1) + ": " + Describe(message) + " -> " + testhost::CodeName(expected.answer));
    while (recent.size() > 24) recent.pop_front();
    if (!problems.empty()) {
      std::string history;
      for (const std::string& line : recent) history += "\n  " + line;
      // Stops at the first bad message, since the model and the plug-in may disagree about the
      // state from there on. TearDown still shuts the plug-in down.
      FAIL() << "message " << i + 1 << " of seed " << seed << ":" << problems << "\nthe last messages:" << history;
    }
  }

  std::printf("  %d messages: %d left no object, %d a live one, %d an unloaded one; %d refused acquisitions armed, "
              "%d new mappings\n",
              kMessages, counts[0], counts[1], counts[2], refusals, remaps);
  // The loop can end with a refusal armed or with the library freshly mapped, so the refusal goes
  // first and the reload follows. The shutdown must then answer 0 from whichever state the
  // sequence ended in.
  host.ClearKnobs();
  if (remapped) host.Send("SP Access", "Reload");
  EXPECT_EQ(host.Shutdown(), 0);
  EXPECT_EQ(host.globals, nullptr);
  EXPECT_EQ(host.TotalHeld(), 0);
  EXPECT_EQ(host.unbalancedReleases, 0);
  EXPECT_EQ(host.unexpectedCalls, 0);
}

}  // namespace
