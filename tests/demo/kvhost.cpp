// The demo host: loads the built Kelvora.aip as a host does, starts it, chooses "Send to Kelvora"
// once, and prints what the plug-in asked of the host, the file the host's save wrote and the
// command line the Kelvora program received. The Kelvora program is the test stand-in, which
// only records how it was started.
//
//   kvhost [--text-count N] [--no-save] [--no-registry] [--machine]
//     --text-count N  text objects in the open document (default 1)
//     --no-save       the host's save writes no file
//     --no-registry   leave the registry value and the stand-in program to the caller
//     --machine       key=value lines instead of the report
// A window that the plug-in goes to open is refused and named on standard error, and kvhost
// then exits with 4.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "processes.h"
#include "scoped.h"
#include "window_refusal.h"

using namespace testhost;

namespace {

struct Options {
  int32_t textCount = 1;
  bool save = true;
  bool registry = true;
  bool machine = false;
};

bool Parse(int argc, wchar_t** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--text-count" && i + 1 < argc) {
      options->textCount = static_cast<int32_t>(std::wcstol(argv[++i], nullptr, 10));
    } else if (arg == L"--no-save") {
      options->save = false;
    } else if (arg == L"--no-registry") {
      options->registry = false;
    } else if (arg == L"--machine") {
      options->machine = true;
    } else {
      return false;
    }
  }
  return true;
}

// The import folder for this run: made when missing, and then removed again at the end.
class ImportFolder {
 public:
  ImportFolder() {
    const std::wstring roaming = RoamingFolder();
    path_ = roaming + L"\\Kelvora\\Import";
    if (!FileExists(roaming + L"\\Kelvora")) {
      made_ = roaming + L"\\Kelvora";
    } else if (!FileExists(path_)) {
      made_ = path_;
    }
    MakeFolders(path_);
  }
  ~ImportFolder() {
    if (!made_.empty()) RemoveTree(made_);
  }
  const std::wstring& Path() const { return path_; }
  bool Made() const { return !made_.empty(); }

 private:
  std::wstring path_, made_;
};

class Report {
 public:
  explicit Report(bool machine) : machine_(machine) {}
  // A key=value line in machine form; the text in the report.
  void Line(const char* key, const std::string& value, const std::string& text) {
    if (machine_) {
      std::printf("%s=%s\n", key, value.c_str());
    } else if (!text.empty()) {
      std::printf("%s\n", text.c_str());
    }
  }
  void Text(const std::string& text) {
    if (!machine_) std::printf("%s\n", text.c_str());
  }

 private:
  bool machine_;
};

std::string Code(HostResult code) { return code == 0 ? "0" : CodeName(code); }

int Run(const Options& options) {
  Report report(options.machine);

  // The stand-in Kelvora program, and the registry value pointing at it, for this run only.
  std::unique_ptr<TempFolder> programFolder;
  std::unique_ptr<ScopedRegistryValue> value;
  std::unique_ptr<ProbeSession> probes;
  if (options.registry) {
    programFolder = std::make_unique<TempFolder>(L"kvhost-kelvora");
    if (!ProbeSession::Install(programFolder->Path())) {
      std::fprintf(stderr, "kvhost: cannot install the stand-in Kelvora program\n");
      return 1;
    }
    value = std::make_unique<ScopedRegistryValue>();
    value->SetString(testhost::Narrow(programFolder->Path()));
    probes = std::make_unique<ProbeSession>(true);
  }
  const ImportFolder importFolder;

  LoadedPlugin plugin;
  if (!plugin.Loaded()) {
    std::fprintf(stderr, "kvhost: cannot load %s\n", Utf8(BuiltPluginPath()).c_str());
    return 1;
  }
  report.Text("Kelvora.aip: " + Utf8(BuiltPluginPath()));
  if (programFolder) {
    report.Text("Kelvora program (the test stand-in, named by the registry value for this run):\n  " +
                Utf8(programFolder->Path()) + "\\kelvora.exe");
  }
  report.Text("Import folder: " + Utf8(importFolder.Path()) + (importFolder.Made() ? " (made for this run)" : ""));

  FakeHost host(plugin.Entry());
  host.textCount = options.textCount;
  host.saveWritesFile = options.save;
  const HostResult startup = host.Startup();
  report.Line("startup", Code(startup), "Start-up answered " + Code(startup) + ".");
  if (startup != 0) return 1;
  host.ClearTrace();

  const std::set<DWORD> before = testhost::ChildProcesses();
  const HostResult result = host.Go();
  std::set<DWORD> started = testhost::ChildProcesses();
  for (DWORD pid : before) started.erase(pid);

  report.Line("result", Code(result),
              "\n\"Send to Kelvora\" (\"AI Menu\", \"AI Go\") answered " + Code(result) +
                  ". What the plug-in asked of the host:");
  for (const std::string& line : host.TraceLines()) report.Line("call", line, "  " + line);

  for (const auto& block : host.blocks) {
    for (const ParamValue& param : block.second) {
      if (param.key == HOST_FOURCC('n', 'a', 'm', 'e')) report.Line("name", param.value, "");
    }
  }
  if (host.savedFiles.empty()) report.Text("\nThe host's save wrote no file.");
  for (const std::string& path : host.savedFiles) {
    report.Line("saved", path, "\nThe host's save wrote " + path + ":");
    std::string content = ReadFileText(Wide(path));
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    report.Text("  " + content);
  }

  report.Line("started", std::to_string(started.size()), "");
  if (probes) {
    if (started.empty()) report.Text("\nNo Kelvora program was started.");
    if (!started.empty() && probes->WaitForRecords(started.size())) {
      report.Text("\nThe Kelvora program was started with the command line:");
      for (const ProbeRecord& record : probes->Records()) {
        report.Line("cmdline", Utf8(record.commandLine), "  " + Utf8(record.commandLine));
      }
    }
    probes->Release();
    probes->WaitForExit();
  }

  const HostResult shutdown = host.Shutdown();
  report.Line("shutdown", Code(shutdown), "\nShutdown answered " + Code(shutdown) + ".");
  return 0;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Options options;
  const bool parsed = Parse(argc, argv, &options);
  LocalFree(argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: kvhost [--text-count N] [--no-save] [--no-registry] [--machine]\n");
    return 2;
  }
  const WindowRefusal refusal([](const char* window) { std::fprintf(stderr, "kvhost: refused %s\n", window); });
  if (!refusal.Watching()) {
    std::fprintf(stderr, "kvhost: cannot watch for windows\n");
    return 1;
  }
  const int code = Run(options);
  return refusal.Refused() > 0 ? 4 : code;
}
