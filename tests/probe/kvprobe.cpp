// A stand-in for the Kelvora program: records how it was started and whether a handle the test
// offered reached it, then, when asked, waits for the test to release it.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[2048];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 2048);
  return length > 0 && length < 2048 ? std::wstring(buffer, length) : std::wstring();
}

// The file a handle names in this process, or nothing when it names none.
std::wstring FileOf(HANDLE handle) {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length > 0 && length < MAX_PATH * 4 ? std::wstring(path, length) : std::wstring();
}

}  // namespace

int main() {
  // Looked at before the probe opens anything itself, so none of its own handles has the value.
  const std::wstring offered = Environment(L"KVPROBE_HANDLE");
  std::wstring offeredFile, ownFile;
  if (!offered.empty()) {
    offeredFile = FileOf(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(offered.c_str(), nullptr, 16))));
    // The same file through a handle of the probe's own: shows the probe can name it at all.
    HANDLE own = CreateFileW(Environment(L"KVPROBE_HANDLE_FILE").c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (own != INVALID_HANDLE_VALUE) {
      ownFile = FileOf(own);
      CloseHandle(own);
    }
  }

  const std::wstring out = Environment(L"KVPROBE_OUT");
  if (!out.empty()) {
    std::string record = "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
    record += "offered=" + Utf8(offered) + "\n";
    record += "offeredfile=" + Utf8(offeredFile) + "\n";
    record += "ownfile=" + Utf8(ownFile) + "\n";
    record += "cmdline=" + Utf8(GetCommandLineW()) + "\n";
    wchar_t cwd[MAX_PATH * 4];
    const DWORD cwdLength = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    record += "cwd=" + Utf8(std::wstring(cwd, cwdLength)) + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    record += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += "arg" + std::to_string(i) + "=" + Utf8(argv[i]) + "\n";
    LocalFree(argv);

    // Written whole under a temporary name, so a reader never sees half a record.
    // Process ids come round again; the clock makes each record's name its own.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const std::wstring name =
        out + L"\\probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(now.QuadPart);
    HANDLE file = CreateFileW((name + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
      CloseHandle(file);
      MoveFileExW((name + L".tmp").c_str(), (name + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }

  const std::wstring wait = Environment(L"KVPROBE_WAIT");
  if (!wait.empty()) {
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, wait.c_str());
    if (release != nullptr) {
      WaitForSingleObject(release, 120000);
      CloseHandle(release);
    }
  }
  return 0;
}
