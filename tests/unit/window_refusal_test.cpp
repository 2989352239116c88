// Every test runs under a host that refuses windows: one opened on the test's thread fails the
// test at once, by name, instead of waiting for a click that nobody makes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

namespace {

struct Opening {
  const char* what;
  std::function<bool()> open;  // whether the window was made
  std::string named;
};

TEST(WindowsOnTheTestThread, AreRefusedAndFailTheTestNamingThem) {
  const std::string refused = "The host refused a window opened on its thread: ";
  const Opening openings[] = {
      {"a plain window",
       [] {
         HWND window = CreateWindowExW(0, L"STATIC", L"Ready", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
         if (window != nullptr) DestroyWindow(window);
         return window != nullptr;
       },
       refused + "a window (class \"Static\", title \"Ready\")"},
      {"a message box", [] { return MessageBoxW(nullptr, L"Saved.", L"Kelvora", MB_OK) == IDOK; },
       refused + "a message box (class \"#32770\""},
  };
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.what);
    bool made = true;
    EXPECT_NONFATAL_FAILURE(made = opening.open(), opening.named);
    // Were the plain window let through, the message box would wait for its click.
    ASSERT_FALSE(made);
  }
}

}  // namespace
