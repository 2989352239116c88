/*
 * Counts the document's art objects of either listed type through a suite acquired for this one
 * call and released straight after it.
 */
#include "kelvora_plugin.h"

namespace {
constexpr const char* kMatchingArtSuite = "AI Matching Art Suite";
constexpr int32_t kMatchingArtVersion = 7;
constexpr int16_t kTextArtTypes[] = {12, 15};
}  // namespace

int32_t KelvoraPlugin::CountTextObjects(HostMessage* message) {
  const HostBasicSuite* basic = message->basic;
  void** matches = nullptr;
  const HostMatchingArtSuite* matching = nullptr;
  if (basic->AcquireSuite(kMatchingArtSuite, kMatchingArtVersion, reinterpret_cast<const void**>(&matching)) !=
      kHostNoError) {
    return 0;
  }

  MatchRecord specs[2];
  for (int i = 0; i < 2; ++i) {
    specs[i].type = kTextArtTypes[i];
    specs[i].whichAttr = 0;
    specs[i].attr = 0;
  }
  // Starts at 0 because the host writes it on success; OnMenuGo then skips both outlining and
  // undo.
  int32_t count = 0;
  matching->GetMatchingArt(specs, 2, &matches, &count);
  basic->ReleaseSuite(kMatchingArtSuite, kMatchingArtVersion);
  return count;
}
