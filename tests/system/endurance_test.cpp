// A long session in one host process: whatever a use of the command holds for the program it
// started (handles, threads, windows, memory) must be given back once that program has ended
// and the host's thread has taken its window messages.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "processes.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "scoped.h"

namespace {

using testhost::FakeHost;

constexpr int kUses = 1000;
constexpr int kBaselineUse = 10;
// Programs of the command allowed to run at once, so that Wine is not flooded.
constexpr int kInFlight = 12;

// Wine answers GetProcessHandleCount with 0; its system handle table, in Wine's own layout,
// has the truth. Reading it can crash Wine's server while another process starts, so these
// tests run alone (tests/CMakeLists.txt).
struct WineHandleEntry {
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT handle;
  void* object;
  ULONG access;
};
struct WineHandleTable {
  ULONG count;
  WineHandleEntry entries[1];
};

DWORD HandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  constexpr ULONG kSystemHandleInformation = 16;
  std::vector<BYTE> buffer(1 << 16);
  ULONG needed = 0;
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed)) ==
         static_cast<LONG>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return 0;
  const auto* table = reinterpret_cast<const WineHandleTable*>(buffer.data());
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].ownerPid == GetCurrentProcessId()) ++count;
  }
  return count;
}

// Wine leaves PrivateUsage 0; PagefileUsage is the same commit charge under another name.
SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
    return 0;
  }
  return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

// Top-level windows of this process, hidden ones included.
int WindowCount() {
  int count = 0;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        if (pid == GetCurrentProcessId()) ++*reinterpret_cast<int*>(data);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count;
}

struct Usage {
  int uses;
  DWORD handles;
  int threads;
  SIZE_T privateBytes;
  int windows;
};

Usage Sample(int uses) { return {uses, HandleCount(), testhost::ThreadCount(), PrivateBytes(), WindowCount()}; }

void Print(const Usage& usage) {
  std::printf("  after %4d uses: %5lu handles  %3d threads  %8.1f KiB private  %3d windows\n", usage.uses,
              static_cast<unsigned long>(usage.handles), usage.threads, usage.privateBytes / 1024.0, usage.windows);
}

// The host's thread takes its messages until every started program has ended and every
// thread that watched one is gone.
bool Settle(int idleThreads) {
  const ULONGLONG end = GetTickCount64() + 60000;
  while (GetTickCount64() < end) {
    FakeHost::PumpWindowMessages();
    if (testhost::ChildProcesses().empty() && testhost::ThreadCount() <= idleThreads) {
      FakeHost::PumpWindowMessages();
      return true;
    }
    Sleep(2);
  }
  return false;
}

class Endurance : public ::testing::Test {
 protected:
  void SetUp() override {
    testhost::MakeFolders(roaming_.Path() + L"\\Kelvora\\Import");
    redirect_.emplace(roaming_.Path());
    ASSERT_TRUE(testhost::ProbeSession::Install(program_.Path()));
    destination_.SetString(testhost::Utf8(program_.Path()));
    ASSERT_TRUE(started_.Counting());
  }
  void TearDown() override { redirect_.reset(); }

  // Uses the command from use first to use last, a few programs at a time, and samples what
  // the process holds, once its programs have ended, after each use named in sampleAt.
  void Use(FakeHost& host, int first, int last, const std::vector<int>& sampleAt) {
    for (int use = first; use <= last; ++use) {
      if (host.Go() != 0) ++failedAnswers_;
      // The recording host's own notes would grow with every use; only the plug-in is measured.
      host.ClearTrace();
      host.blocks.clear();
      host.matchRecordBytes.clear();
      host.savedFiles.clear();
      peakThreads_ = std::max(peakThreads_, testhost::ThreadCount());
      peakWindows_ = std::max(peakWindows_, WindowCount());
      while (static_cast<int>(testhost::ChildProcesses().size()) > kInFlight) {
        Sleep(1);
        FakeHost::PumpWindowMessages();
      }
      if (std::find(sampleAt.begin(), sampleAt.end(), use) != sampleAt.end()) {
        ASSERT_TRUE(Settle(idleThreads_)) << "programs or their watchers are still there after use " << use;
        samples_.push_back(Sample(use));
      }
    }
  }

  // What the process holds after the last sample is back within a small bound of the first.
  void ExpectGivenBack() {
    for (const Usage& usage : samples_) Print(usage);
    std::printf("  while programs ran: up to %d threads and %d windows; %ld programs started\n", peakThreads_,
                peakWindows_, started_.Count());
    EXPECT_EQ(failedAnswers_, 0);
    ASSERT_GE(samples_.size(), 2u);
    const Usage& first = samples_.front();
    const Usage& last = samples_.back();
    EXPECT_LE(last.handles, first.handles + 8);
    EXPECT_LE(last.threads, first.threads);
    EXPECT_LE(last.windows, first.windows);
    EXPECT_LE(last.privateBytes, first.privateBytes + 128 * 1024);
  }

  testhost::TempFolder roaming_{L"kv-endurance-roaming"};
  std::optional<testhost::ScopedRoamingFolder> redirect_;
  testhost::TempFolder program_{L"kv-endurance-program"};
  testhost::ScopedRegistryValue destination_;
  testhost::ProbeSession probes_{false};
  const testhost::StartedPrograms started_;
  int idleThreads_ = 0;
  int failedAnswers_ = 0;
  int peakThreads_ = 0, peakWindows_ = 0;
  std::vector<Usage> samples_;
};

TEST_F(Endurance, AThousandCommandsGiveBackWhatTheirProgramsHeld) {
  testhost::LoadedPlugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  FakeHost host(plugin.Entry());
  ASSERT_EQ(host.Startup(), 0);
  idleThreads_ = testhost::ThreadCount();

  const ULONGLONG start = GetTickCount64();
  Use(host, 1, kUses, {kBaselineUse, 100, 500, kUses});
  std::printf("Endurance: %d uses of the command in %.1f s\n", kUses, (GetTickCount64() - start) / 1000.0);
  ExpectGivenBack();
  EXPECT_EQ(started_.Count(), kUses) << "each use starts the program once";
  EXPECT_FALSE(probes_.Records().empty());
  EXPECT_EQ(host.Shutdown(), 0);
}

// Between an unload and a reload a host may free the library and load it again; the commands
// after that must give back what they hold just the same.
TEST_F(Endurance, CommandsAfterTheLibraryIsMappedAgainGiveBackWhatTheyHeld) {
  constexpr int kAfter = 60;
  testhost::LoadedPlugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  FakeHost host(plugin.Entry());
  ASSERT_EQ(host.Startup(), 0);
  idleThreads_ = testhost::ThreadCount();
  Use(host, 1, 1, {1});  // the program ends and is let go of before the library goes
  ASSERT_EQ(host.Send("SP Access", "Unload"), 0);
  plugin.Unload();
  ASSERT_TRUE(plugin.Load());
  host.SetEntry(plugin.Entry());
  ASSERT_EQ(host.Send("SP Access", "Reload"), 0);
  samples_.clear();

  Use(host, 2, kAfter, {kBaselineUse, kAfter});
  std::printf("Endurance: %d uses of the command after the library was mapped again\n", kAfter - 1);
  ExpectGivenBack();
  EXPECT_EQ(started_.Count(), kAfter);
  EXPECT_EQ(host.Shutdown(), 0);
}

}  // namespace
