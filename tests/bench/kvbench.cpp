// What Kelvora.aip costs a host, each figure against a baseline measured in the same run:
//  - start-up: load, "Startup", "Shutdown", free, against two libraries whose entry point only
//    answers 0, one carrying the same three resources as Kelvora.aip and one bare; first as the
//    libraries come and then with every library Kelvora.aip imports already loaded;
//  - the command: one "AI Go" against starting the same program directly with CreateProcessW,
//    once with a program that ends at once and once with programs that keep running;
//  - the size of the stripped library against the stripped baselines.
// The sides of each comparison alternate, so drift in the machine hits both alike. Where a ratio is
// large it also times the parts that make it. It prints and judges nothing.
//
//   kvbench.exe [--runs N] [--running-runs N]
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "processes.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "scoped.h"

namespace {

using testhost::FakeHost;

// Ends the whole run with exit code 1 from any depth, so callers need no error path; main returns
// 2 for wrong arguments instead.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "kvbench: %s\n", what);
  std::fflush(stdout);
  std::exit(1);
}

// Milliseconds from the performance counter. Its zero point means nothing, so only the difference
// of two readings is of use. The frequency is asked once, on the first call: at 10,000,000 counts
// a second, 25,000 counts are 2.5 ms.
double NowMs() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1000.0 / frequency;
}

// Takes its own copy, so sorting leaves the caller's samples in the order measured. {4, 1, 3}
// gives 3; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; no samples give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One side of a comparison: the label to print and one sample for each run, in the order taken.
struct Side {
  std::string name;
  std::vector<double> ms;
};

// Runs each side n times, the first of each round alternating between them.
void Alternate(int n, Side& a, const std::function<double()>& runA, Side& b, const std::function<double()>& runB) {
  for (int i = 0; i < n; ++i) {
    // Three rounds run as A B, B A, A B. Each side still gets exactly n samples.
    if (i % 2 == 0) {
      a.ms.push_back(runA());
      b.ms.push_back(runB());
    } else {
      b.ms.push_back(runB());
      a.ms.push_back(runA());
    }
  }
}

// Needs at least one sample, because the minimum and maximum are read through iterators that an
// empty list does not have. Number() refuses counts below 1 for this reason too.
void PrintSide(const Side& side) {
  std::printf("  %-46s median %9.3f ms   min %9.3f   max %9.3f   n=%zu\n", side.name.c_str(), Median(side.ms),
              *std::min_element(side.ms.begin(), side.ms.end()), *std::max_element(side.ms.begin(), side.ms.end()),
              side.ms.size());
}

// The ratio is the median of one side over the median of the other, not a median of ratios per
// round: 3.0 ms against 2.0 ms prints 1.500x. The goal is only text and is not compared with
// anything.
void PrintPair(const char* title, const Side& measured, const Side& baseline, const char* goal) {
  std::printf("\n%s\n", title);
  PrintSide(measured);
  PrintSide(baseline);
  std::printf("  ratio %.3fx   (goal %s)\n", Median(measured.ms) / Median(baseline.ms), goal);
}

// Takes window messages until whatever watched an ended program is gone, as a host's thread
// would between two commands.
void Settle(int threads) {
  const ULONGLONG end = GetTickCount64() + 30000;
  // The body runs at least once, so waiting messages are taken even when the thread count is
  // already low enough.
  do {
    FakeHost::PumpWindowMessages();
    if (testhost::ThreadCount() <= threads) return;
    Sleep(2);
  } while (GetTickCount64() < end);
  Fail("threads that watched ended programs did not go away");
}

// Empties what the host recorded during one run, so that records do not pile up over the runs.
// Callers do this after reading the clock, which keeps it out of the figures.
void Forget(FakeHost& host) {
  host.ClearTrace();
  host.blocks.clear();
  host.matchRecordBytes.clear();
  host.savedFiles.clear();
}

// --- start-up

// The parts of one start-up, so that the figure can be explained.
struct StartupParts {
  // Each measured start adds one entry to all three lists. For a single run the three add up to
  // its total, but their medians need not add up to the median of the totals.
  std::vector<double> load, messages, unload;
};

// Times one full life of a library and returns the total in ms. Results are only collected while
// the clock runs; the checks, the clearing and the storing of parts come after the last reading.
// Warm-up runs pass no parts, so their times are dropped.
double LoadStartStopUnload(const std::wstring& path, FakeHost& host, StartupParts* parts = nullptr) {
  const double start = NowMs();
  HMODULE module = LoadLibraryW(path.c_str());
  const double loaded = NowMs();
  PluginMainProc entry = nullptr;
  // Starting at -1 means that only real answers of 0 pass the check below.
  HostResult up = -1, down = -1;
  double answered = loaded;
  if (module != nullptr) {
    entry = reinterpret_cast<PluginMainProc>(reinterpret_cast<void*>(GetProcAddress(module, "PluginMain")));
    if (entry != nullptr) {
      host.SetEntry(entry);
      // Each run loads the library afresh, so nothing a previous load left here may reach this
      // Startup.
      host.globals = nullptr;
      up = host.Startup();
      down = host.Shutdown();
    }
    answered = NowMs();
    FreeLibrary(module);
  }
  const double end = NowMs();
  // The library is already freed here, so entry may only be compared with null, not called. It is
  // also null when the load itself failed, so one check covers both cases.
  if (entry == nullptr) Fail("cannot load a library or find its PluginMain");
  if (up != 0 || down != 0) Fail("a start-up or shutdown did not answer 0");
  Forget(host);
  if (parts != nullptr) {
    parts->load.push_back(loaded - start);
    parts->messages.push_back(answered - loaded);
    parts->unload.push_back(end - answered);
  }
  return end - start;
}

void PrintParts(const char* name, const StartupParts& parts) {
  std::printf("    %-44s LoadLibraryW %7.3f   Startup+Shutdown %7.3f   FreeLibrary %7.3f\n", name,
              Median(parts.load), Median(parts.messages), Median(parts.unload));
}

// The system libraries a library imports, read from its import table.
std::vector<std::string> ImportedLibraries(const std::wstring& path) {
  std::vector<std::string> names;
  // This flag maps the file laid out as for running, but loads no imports and does not call
  // DllMain. The addresses in the headers are therefore plain offsets from base.
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image == nullptr) return names;
  const auto* base = reinterpret_cast<const BYTE*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress != 0) {
    // The import table has no count; it ends with an entry whose fields are zero.
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
      // Copies the text, which lies inside the mapped image and is gone after FreeLibrary.
      names.push_back(reinterpret_cast<const char*>(base + entry->Name));
    }
  }
  FreeLibrary(image);
  return names;
}

// Times mapping and unmapping together, to show how much of a start-up is neither imports nor the
// library's own code.
double MapOnly(const std::wstring& path) {
  const double start = NowMs();
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image != nullptr) FreeLibrary(image);
  return NowMs() - start;
}

// One library of the start-up comparison, with the parts of its start-ups.
struct StartupSide {
  std::wstring path;
  Side total;
  StartupParts parts;
};

void StartupRound(int runs, const char* title, std::vector<StartupSide>& sides, FakeHost& host) {
  for (StartupSide& side : sides) LoadStartStopUnload(side.path, host);  // warms the file cache
  // Each round starts with another library, so drift in the machine hits all of them alike.
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < sides.size(); ++k) {
      StartupSide& side = sides[(i + k) % sides.size()];
      side.total.ms.push_back(LoadStartStopUnload(side.path, host, &side.parts));
    }
  }
  std::printf("\n%s\n", title);
  for (const StartupSide& side : sides) PrintSide(side.total);
  for (size_t k = 1; k < sides.size(); ++k) {
    std::printf("  ratio against %-32s %.3fx\n", sides[k].total.name.c_str(),
                Median(sides[0].total.ms) / Median(sides[k].total.ms));
  }
  std::printf("  (goal <= 1.5x against the baseline with the same resources)\n");
  std::printf("  medians of the parts, ms:\n");
  for (const StartupSide& side : sides) PrintParts(side.total.name.c_str(), side.parts);
}

std::vector<StartupSide> StartupSides() {
  const std::wstring bin = testhost::ProgramFolder();
  return {
      {testhost::BuiltPluginPath(), {"Kelvora.aip", {}}, {}},
      {bin + L"\\ResourceBaseline.aip", {"ResourceBaseline.aip (same resources)", {}}, {}},
      {bin + L"\\Baseline.aip", {"Baseline.aip (entry point only)", {}}, {}},
  };
}

void MeasureStartup(int runs) {
  FakeHost host(nullptr);
  std::printf("\nStart-up: LoadLibraryW + \"Startup\" + \"Shutdown\" + FreeLibrary\n");
  std::vector<StartupSide> cold = StartupSides();
  StartupRound(runs, "Start-up, the system libraries it imports loaded and freed with it", cold, host);

  // A host has these loaded long before it loads a plug-in; each brings what it imports itself.
  const std::wstring kelvora = testhost::BuiltPluginPath();
  std::string names;
  std::vector<HMODULE> held;
  for (const std::string& name : ImportedLibraries(kelvora)) {
    names += (names.empty() ? "" : ", ") + name;
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr) Fail("cannot load a library that Kelvora.aip imports");
    held.push_back(module);
  }
  std::vector<StartupSide> warm = StartupSides();
  StartupRound(runs, ("Start-up, with every library it imports already loaded (" + names + ")").c_str(), warm, host);
  std::printf("  mapping alone, no imports and no start-up code (DONT_RESOLVE_DLL_REFERENCES), ms:\n");
  for (const StartupSide& side : warm) {
    std::vector<double> map;
    for (int i = 0; i < runs; ++i) map.push_back(MapOnly(side.path));
    std::printf("    %-44s %7.3f\n", side.total.name.c_str(), Median(map));
  }
  for (HMODULE module : held) FreeLibrary(module);
}

// --- the command

double TimedGo(FakeHost& host) {
  // Only Go() lies between the two clock readings. The command must answer 0 even when there is no
  // registry value, since that case is timed with this function too.
  const double start = NowMs();
  const HostResult result = host.Go();
  const double ms = NowMs() - start;
  if (result != 0) Fail("\"AI Go\" did not answer 0");
  Forget(host);
  return ms;
}

double TimedCreateProcess(const std::wstring& commandLine, HANDLE* process) {
  // CreateProcessW may write into its command line, so it gets a private, null-terminated copy,
  // made before the clock starts.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const double start = NowMs();
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                                 nullptr, &startup, &created);
  // Closing the thread handle counts as part of the start. The process handle goes to the caller,
  // who must close it.
  if (ok) CloseHandle(created.hThread);
  const double ms = NowMs() - start;
  if (!ok) Fail("CreateProcessW failed");
  *process = created.hProcess;
  return ms;
}

// What the command does besides starting the program, each step timed alone with the Windows
// calls it comes down to: the two lookups of the user's folder, the registry and the deletion.
void MeasureCommandParts(int runs, const std::wstring& exportPath) {
  // Runs one step the given number of times and returns the median; the steps' own results are not
  // looked at.
  auto median = [runs](const std::function<void()>& step) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const double start = NowMs();
      step();
      ms.push_back(NowMs() - start);
    }
    return Median(ms);
  };
  const double folders = median([] {
    wchar_t path[MAX_PATH];
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  });
  const double registry = median([] {
    HKEY key;
    // Without the key the step would end here and time only a failed open, so the value has to be
    // in place when this runs.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, testhost::kKelvoraKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char data[512];
    DWORD size = 0;
    RegQueryValueExA(key, testhost::kKelvoraValue, nullptr, nullptr, nullptr, &size);
    // The first query put the value's length into size; the second needs the capacity of the
    // buffer there instead.
    size = sizeof data;
    RegQueryValueExA(key, testhost::kKelvoraValue, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
  });
  const double deletion = median([&] { DeleteFileW(exportPath.c_str()); });
  std::printf("  its steps besides the start, each alone (medians, ms):\n");
  std::printf("    %-52s %7.3f\n", "the user's folder, asked twice (SHGetFolderPathW)", folders);
  std::printf("    %-52s %7.3f\n", "the registry value (open, two queries, close)", registry);
  std::printf("    %-52s %7.3f\n", "deleting the old export file", deletion);
}

void MeasureCommand(int runs, int runningRuns) {
  // Everything the command touches points at throw-away folders, put back at the end.
  testhost::TempFolder roaming(L"kvbench-roaming");
  testhost::MakeFolders(roaming.Path() + L"\\Kelvora\\Import");
  // Locals are destroyed in reverse order, so the redirection is undone before the folder it
  // points at is removed. The registry value and the program folder below depend on the same
  // order.
  testhost::ScopedRoamingFolder redirect(roaming.Path());
  testhost::TempFolder program(L"kvbench-program");
  if (!testhost::ProbeSession::Install(program.Path())) Fail("cannot install the test Kelvora program");
  testhost::ScopedRegistryValue destination;
  destination.SetString(testhost::Utf8(program.Path()));

  testhost::LoadedPlugin plugin;
  if (!plugin.Loaded()) Fail("cannot load Kelvora.aip");
  FakeHost host(plugin.Entry());
  host.saveWritesFile = false;  // the host's actions return at once
  if (host.Startup() != 0) Fail("Kelvora.aip did not start");
  Forget(host);
  // Counted after Startup, so any thread the plug-in keeps from then on belongs to the idle level
  // that Settle waits for.
  const int idleThreads = testhost::ThreadCount();

  std::wstring commandLine;
  double exitingGo = 0;
  {
    // The inner block ends this session before the next one starts, whose count of records begins
    // at 0.
    testhost::ProbeSession probes(false);
    TimedGo(host);  // warms up, and shows the line the plug-in hands over
    if (!probes.WaitForRecords(1)) Fail("the command started no program");
    // Kept outside the block because the second comparison starts the same line.
    commandLine = probes.Records().front().commandLine;
    testhost::WaitForChildren();
    Settle(idleThreads);
    std::printf("\nThe command line, the same on both sides:\n  %s\n", testhost::Utf8(commandLine).c_str());

    Side a{"\"AI Go\" (the program ends at once)", {}};
    Side b{"CreateProcessW of the same line", {}};
    Alternate(
        runs, a,
        [&] {
          const double ms = TimedGo(host);
          // Waiting happens after the time is taken, so it costs the figure nothing, and the other
          // side starts with no earlier program still running.
          testhost::WaitForChildren();
          Settle(idleThreads);
          return ms;
        },
        b,
        [&] {
          HANDLE process = nullptr;
          const double ms = TimedCreateProcess(commandLine, &process);
          WaitForSingleObject(process, 30000);
          CloseHandle(process);
          Settle(idleThreads);
          return ms;
        });
    PrintPair("The command, the program ending at once", a, b, "<= 1.1x");
    std::printf("  difference %.3f ms\n", Median(a.ms) - Median(b.ms));
    exitingGo = Median(a.ms);

    // The same command with no program to start: what it costs apart from the launch.
    destination.Delete();
    std::vector<double> unlaunched;
    for (int i = 0; i < runs; ++i) unlaunched.push_back(TimedGo(host));
    // The value must be back before the registry step is timed and before the next block starts
    // programs.
    destination.SetString(testhost::Utf8(program.Path()));
    const double withoutLaunch = Median(unlaunched);
    // With 5.0 ms for the whole command and 1.2 ms without a program, the start is given as 3.8
    // ms.
    std::printf("  \"AI Go\" with no registry value, starting nothing: median %.3f ms; the start itself then takes\n"
                "  %.3f ms against %.3f ms for CreateProcessW alone\n",
                withoutLaunch, exitingGo - withoutLaunch, Median(b.ms));
    MeasureCommandParts(runs, roaming.Path() + L"\\Kelvora\\Import\\illustrator.ai");
  }

  {
    // Every program stays until the end, so each measurement runs beside all earlier ones.
    testhost::ProbeSession probes(true);
    // Counts the programs of both sides together, as both report to the same session: 15 runs of
    // each side end at 30.
    size_t started = 0;
    Side a{"\"AI Go\" (the programs keep running)", {}};
    Side b{"CreateProcessW of the same line", {}};
    auto waitUntilIdle = [&] {
      ++started;
      if (!probes.WaitForRecords(started)) Fail("a started program did not come up");
    };
    Alternate(
        runningRuns, a,
        [&] {
          const double ms = TimedGo(host);
          waitUntilIdle();
          return ms;
        },
        b,
        [&] {
          HANDLE process = nullptr;
          const double ms = TimedCreateProcess(commandLine, &process);
          // Closing the handle does not end the program; it runs on until Release.
          CloseHandle(process);
          waitUntilIdle();
          return ms;
        });
    // Must be read before Release, while the programs are still there.
    const int threadsWhileRunning = testhost::ThreadCount();
    PrintPair("The command, every program still running", a, b, "<= 1.1x");
    std::printf("  \"AI Go\" with running programs / with ending ones: %.3fx   (goal: independent, ~1.0x)\n",
                Median(a.ms) / exitingGo);
    std::printf("  host threads: %d idle, %d with %d programs of the command still running\n", idleThreads,
                threadsWhileRunning, runningRuns);
    // The programs have to be released first, or the wait for them would have nothing to end it.
    probes.Release();
    testhost::WaitForChildren();
    Settle(idleThreads);
  }

  if (host.Shutdown() != 0) Fail("Kelvora.aip did not shut down");
}

// --- size

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  // Joins the two unsigned 32-bit halves: high 1 and low 5 give 4294967301. A file that cannot be
  // read gives -1, which no real size can be.
  return static_cast<long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

void MeasureSize() {
  const std::wstring bin = testhost::ProgramFolder();
  const long long built = FileSize(bin + L"\\Kelvora.aip");
  const long long kelvora = FileSize(bin + L"\\stripped\\Kelvora.aip");
  const long long baseline = FileSize(bin + L"\\stripped\\Baseline.aip");
  const long long resourceBaseline = FileSize(bin + L"\\stripped\\ResourceBaseline.aip");
  if (built < 0 || kelvora < 0 || baseline < 0 || resourceBaseline < 0) {
    Fail("cannot find the libraries or their stripped copies");
  }
  std::printf("\nSize\n");
  std::printf("  %-46s %10lld bytes (%.2f MiB)\n", "Kelvora.aip as built", built, built / 1048576.0);
  std::printf("  %-46s %10lld bytes (%.1f KiB)   (goal <= 800 KiB, 819200 bytes)\n", "Kelvora.aip stripped", kelvora,
              kelvora / 1024.0);
  std::printf("  %-46s %10lld bytes\n", "ResourceBaseline.aip stripped", resourceBaseline);
  std::printf("  %-46s %10lld bytes\n", "Baseline.aip stripped", baseline);
}

// atoi gives 0 for text that does not start with a number, so such input is refused along with 0
// and negative counts.
int Number(const char* text) {
  const int value = std::atoi(text);
  if (value < 1) Fail("a count of runs must be 1 or more");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Both defaults are odd, so each median is a time really measured: of 31 sorted samples, the one
  // at index 15.
  int runs = 31;
  int runningRuns = 15;
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its number, fails this test and ends in the usage message.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = Number(argv[++i]);
    } else if (std::strcmp(argv[i], "--running-runs") == 0 && i + 1 < argc) {
      runningRuns = Number(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kvbench.exe [--runs N] [--running-runs N]\n");
      return 2;
    }
  }
  // Unbuffered, so each result shows as soon as it is printed during a long run.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("kvbench: %d runs of each side (%d with running programs); medians in milliseconds\n", runs,
              runningRuns);
  // Has to run before MeasureCommand, which keeps Kelvora.aip loaded: loading a library that is
  // already there only raises its reference count and would time almost nothing.
  MeasureStartup(runs);
  MeasureCommand(runs, runningRuns);
  MeasureSize();
  return 0;
}
