// main() of the test programs: every test runs under a host that refuses windows, and a window
// opened on the test's thread fails that test the moment it is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "window_refusal.h"

namespace {

class RefuseWindowsInEachTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    refusal_.emplace(&Fail);
    if (!refusal_->Watching()) {
      ADD_FAILURE() << "cannot watch for windows: SetWindowsHookExW failed, error " << GetLastError();
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override { refusal_.reset(); }

 private:
  static void Fail(const char* window) {
    ADD_FAILURE() << "The host refused a window opened on its thread: " << window;
  }

  std::optional<testhost::WindowRefusal> refusal_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RefuseWindowsInEachTest);
  return RUN_ALL_TESTS();
}
