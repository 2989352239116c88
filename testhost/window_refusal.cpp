#include "window_refusal.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace testhost {
namespace {

WindowRefusal* gActive = nullptr;

// Fixed buffers: the refusal may come while a test makes allocations fail.
void ToUtf8(const wchar_t* wide, char* out, int size) {
  out[0] = '\0';
  if (wide == nullptr || IS_INTRESOURCE(wide)) return;
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, nullptr, nullptr) == 0) out[size - 1] = '\0';
}

void Describe(HWND window, const CREATESTRUCTW& create, char* out, size_t size) {
  wchar_t className[256] = L"";
  GetClassNameW(window, className, 256);
  char classText[512], title[512];
  ToUtf8(className, classText, sizeof classText);
  ToUtf8(create.lpszName, title, sizeof title);
  // MessageBox builds its dialog from a template of no module's (or of user32's); a dialog of
  // the program's own comes from its module's resources.
  const bool dialog = std::wcscmp(className, L"#32770") == 0;
  const bool messageBox =
      dialog && (create.hInstance == nullptr || create.hInstance == GetModuleHandleW(L"user32.dll"));
  const char* kind = messageBox ? "a message box" : dialog ? "a dialog" : "a window";
  if (title[0] == '\0') {
    std::snprintf(out, size, "%s (class \"%s\", untitled)", kind, classText);
  } else {
    std::snprintf(out, size, "%s (class \"%s\", title \"%s\")", kind, classText, title);
  }
}

}  // namespace

WindowRefusal::WindowRefusal(Report report)
    : report_(report), hook_(SetWindowsHookExW(WH_CBT, &OnCbt, nullptr, GetCurrentThreadId())) {
  gActive = this;
}

WindowRefusal::~WindowRefusal() {
  if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
  gActive = nullptr;
}

LRESULT CALLBACK WindowRefusal::OnCbt(int code, WPARAM wparam, LPARAM lparam) {
  WindowRefusal* self = gActive;
  if (code != HCBT_CREATEWND || self == nullptr) return CallNextHookEx(nullptr, code, wparam, lparam);
  char name[1200];
  Describe(reinterpret_cast<HWND>(wparam), *reinterpret_cast<CBT_CREATEWNDW*>(lparam)->lpcs, name, sizeof name);
  ++self->refused_;
  // Nothing may unwind through the window manager's frames; a refusal that cannot be reported
  // must still end the run as a failure.
  try {
    self->report_(name);
  } catch (...) {
    std::fprintf(stderr, "refused %s and could not report it\n", name);
    std::fflush(stderr);
    std::_Exit(3);
  }
  return 1;
}

}  // namespace testhost
