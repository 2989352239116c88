#include "probe.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <sstream>

#include "loaded_plugin.h"

namespace testhost {
namespace {

std::wstring EventName() { return L"Local\\kvprobe-release-" + std::to_wstring(GetCurrentProcessId()); }

}  // namespace

ProbeSession::ProbeSession(bool waitForRelease)
    : out_(L"kvprobe-out"),
      release_(CreateEventW(nullptr, TRUE, FALSE, EventName().c_str())),
      outVar_(L"KVPROBE_OUT", out_.Path()),
      waitVar_(L"KVPROBE_WAIT", waitForRelease ? EventName() : std::wstring()) {
  // waitVar_ is built in both cases so that the earlier value is restored at the end; without
  // waiting, the variable itself must be absent.
  if (!waitForRelease) SetEnvironmentVariableW(L"KVPROBE_WAIT", nullptr);
}

ProbeSession::~ProbeSession() {
  Release();
  WaitForExit(10000);
  CloseHandle(release_);
  if (offered_ != INVALID_HANDLE_VALUE) CloseHandle(offered_);
}

std::wstring ProbeSession::OfferInheritableHandle() {
  const std::wstring file = out_.Path() + L"\\offered.bin";
  if (offered_ != INVALID_HANDLE_VALUE) CloseHandle(offered_);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  offered_ = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &inheritable, CREATE_ALWAYS, 0, nullptr);
  if (offered_ == INVALID_HANDLE_VALUE) return std::wstring();
  wchar_t value[32];
  swprintf(value, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(offered_)));
  offeredVar_.emplace(L"KVPROBE_HANDLE", value);
  offeredFileVar_.emplace(L"KVPROBE_HANDLE_FILE", file);
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleW(offered_, path, MAX_PATH * 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return length > 0 && length < MAX_PATH * 4 ? std::wstring(path, length) : std::wstring();
}

bool ProbeSession::Install(const std::wstring& folder) {
  MakeFolders(folder);
  return CopyFileW((ProgramFolder() + L"\\kvprobe.exe").c_str(), (folder + L"\\kelvora.exe").c_str(), FALSE) != 0;
}

std::vector<ProbeRecord> ProbeSession::Records() const {
  std::vector<ProbeRecord> records;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((out_.Path() + L"\\probe-*.txt").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return records;
  do {
    std::istringstream lines(ReadFileText(out_.Path() + L"\\" + found.cFileName));
    ProbeRecord record;
    std::string line;
    while (std::getline(lines, line)) {
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const std::wstring value = Wide(line.substr(equals + 1));
      if (key == "pid") record.pid = static_cast<DWORD>(std::stoul(line.substr(equals + 1)));
      if (key == "cmdline") record.commandLine = value;
      if (key == "cwd") record.currentDirectory = value;
      if (key == "offered") record.offeredHandle = value;
      if (key == "offeredfile") record.offeredHandleFile = value;
      if (key == "ownfile") record.offeredFileOwn = value;
      if (key.rfind("arg", 0) == 0 && key != "argc") record.args.push_back(value);
    }
    records.push_back(record);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(records.begin(), records.end(), [](const ProbeRecord& a, const ProbeRecord& b) { return a.pid < b.pid; });
  return records;
}

bool ProbeSession::WaitForRecords(size_t count, DWORD timeoutMs) const {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  while (Records().size() < count) {
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
  return true;
}

void ProbeSession::Release() { SetEvent(release_); }

bool ProbeSession::Running(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // A zero timeout only polls the process.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

void ProbeSession::WaitForExit(DWORD timeoutMs) const {
  // One deadline covers all the probes together.
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (const ProbeRecord& record : Records()) {
    while (Running(record.pid) && GetTickCount64() < end) Sleep(10);
  }
}

}  // namespace testhost
