// A host that allows the plug-in no window of its own: every window that this thread goes to
// create is refused and named, so that a message box nobody would close fails at once instead
// of waiting for a click.
#pragma once

#include <windows.h>

namespace testhost {

class WindowRefusal {
 public:
  // Called at each refusal with the window's name: a message box (class "#32770", untitled),
  // a window (class "Static", title "Ready").
  using Report = void (*)(const char* window);

  // One at a time in a process.
  explicit WindowRefusal(Report report);
  ~WindowRefusal();
  WindowRefusal(const WindowRefusal&) = delete;
  WindowRefusal& operator=(const WindowRefusal&) = delete;

  bool Watching() const { return hook_ != nullptr; }
  int Refused() const { return refused_; }

 private:
  static LRESULT CALLBACK OnCbt(int code, WPARAM wparam, LPARAM lparam);

  Report report_;
  HHOOK hook_;
  int refused_ = 0;
};

}  // namespace testhost
