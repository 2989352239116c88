// One use of "Send to Kelvora" end to end through the built Kelvora.aip: the real registry value
// pointing at the stand-in Kelvora program, the user's real import folder, the host's save
// writing the file, and the program started on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "processes.h"
#include "expectations.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "scoped.h"

using testhost::FakeHost;
using testhost::FileExists;
using testhost::FourCC;
using testhost::ProbeRecord;
using testhost::ProbeSession;
using testhost::ReadFileText;
using testhost::TempFolder;
using testhost::Utf8;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kOldExport = "an export of an earlier use";
constexpr const char* kHostSave = "%!PS-Adobe-3.0 written by the Kelvora test host\n";

std::wstring ExportPathUnder(const std::wstring& roaming) { return roaming + L"\\Kelvora\\Import\\illustrator.ai"; }

// The ASCII form the host must receive: "_" for every UTF-16 unit outside ASCII.
std::string HostForm(const std::wstring& path) {
  std::string text;
  for (wchar_t unit : path) text += unit < 0x80 ? static_cast<char>(unit) : '_';
  return text;
}

std::wstring CommandLine(const std::wstring& program, const std::wstring& exportPath) {
  return L"\"" + program + L"\\kelvora.exe\" \"" + exportPath + L"\"";
}

// The started stand-in programs end, and no window is left behind for them. A program not yet
// recorded would be missed.
void EndStartedPrograms(ProbeSession& probes, size_t started) {
  probes.WaitForRecords(started);
  probes.Release();
  probes.WaitForExit();
  FakeHost::PumpWindowMessages();
  EXPECT_EQ(expect::ThreadWindows(), 0);
}

// An old export file, with a second name for its data: if the command deletes the file before
// the save, the second name keeps the old data; a save over the undeleted file would change it.
class OldExport {
 public:
  OldExport(const std::wstring& path, const std::wstring& linkFolder)
      : path_(path), link_(linkFolder + L"\\old-export-" + std::to_wstring(++made_)) {
    ok_ = testhost::WriteFileText(path_, kOldExport) && CreateHardLinkW(link_.c_str(), path_.c_str(), nullptr);
  }
  bool Ok() const { return ok_; }
  // What is at the export path now, if anything.
  std::optional<std::string> Now() const {
    if (!FileExists(path_)) return std::nullopt;
    return ReadFileText(path_);
  }
  bool KeptItsOwnData() const { return ReadFileText(link_) == kOldExport; }

 private:
  static inline int made_ = 0;
  std::wstring path_, link_;
  bool ok_ = false;
};

// The user's import folder for one test: made when missing and then removed afterwards,
// otherwise its export file is put back as it was.
class RealImportFolder {
 public:
  RealImportFolder() : roaming_(testhost::RoamingFolder()), file_(ExportPathUnder(roaming_)) {
    const std::wstring folder = roaming_ + L"\\Kelvora\\Import";
    if (!FileExists(roaming_ + L"\\Kelvora")) {
      made_ = roaming_ + L"\\Kelvora";
    } else if (!FileExists(folder)) {
      made_ = folder;
    } else if (FileExists(file_)) {
      old_ = ReadFileText(file_);
    }
    testhost::MakeFolders(folder);
  }
  ~RealImportFolder() {
    if (!made_.empty()) {
      testhost::RemoveTree(made_);
    } else if (old_) {
      testhost::WriteFileText(file_, *old_);
    } else {
      DeleteFileW(file_.c_str());
    }
  }
  const std::wstring& ExportFile() const { return file_; }

 private:
  std::wstring roaming_, file_, made_;
  std::optional<std::string> old_;
};

// The stand-in Kelvora program in a folder of its own, and the registry value naming it.
class KelvoraInstalled {
 protected:
  KelvoraInstalled() {
    installed_ = ProbeSession::Install(program_.Path());
    value_.SetString(testhost::Narrow(program_.Path()));
  }
  ~KelvoraInstalled() {
    // A program that has just ended may hold its file a moment longer under Wine.
    const std::wstring program = program_.Path() + L"\\kelvora.exe";
    for (int i = 0; i < 200 && FileExists(program) && !DeleteFileW(program.c_str()); ++i) Sleep(10);
  }

  TempFolder program_{L"kvsend-kelvora"};
  testhost::ScopedRegistryValue value_;
  bool installed_ = false;
  size_t started_ = 0;  // programs seen started, whether or not the test wanted them
  TempFolder scratch_{L"kvsend-scratch"};
  ProbeSession probes_{true};
};

// --- in this process, through the loaded library

class SendEndToEnd : public ::testing::Test, protected KelvoraInstalled {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installed_);
    ASSERT_TRUE(plugin_.Loaded());
    ASSERT_EQ(host_.Startup(), 0);
    host_.ClearTrace();
  }
  void TearDown() override {
    host_.ClearKnobs();
    EXPECT_EQ(host_.Shutdown(), 0);
    EndStartedPrograms(probes_, started_);
  }

  struct Use {
    HostResult result;
    std::set<DWORD> started;
  };
  Use GoOnce() {
    const std::set<DWORD> before = testhost::ChildProcesses();
    const HostResult result = host_.Go();
    const std::set<DWORD> started = testhost::ChildProcessesSince(before);
    started_ += started.size();
    return {result, started};
  }

  std::wstring ExpectedLine() const { return CommandLine(program_.Path(), import_.ExportFile()); }

  RealImportFolder import_;
  testhost::LoadedPlugin plugin_;
  FakeHost host_{plugin_.Entry()};
};

struct OneUse {
  const char* name;
  std::function<void(FakeHost& host)> arrange;
  std::vector<std::string> actions;
  bool oldExportDeleted;
  bool saved;
  bool launched;
};

void PrintTo(const OneUse& use, std::ostream* out) { *out << use.name; }

const std::vector<std::string> kWithText = {"adobe_selectAll", "adobe_createOutline", "adobe_saveDocumentAs", "undo"};
const std::vector<std::string> kWithoutText = {"adobe_selectAll", "adobe_saveDocumentAs"};

const OneUse kUses[] = {
    {"WithTextSavesOutlinesAndStartsKelvora", [](FakeHost& host) { host.textCount = 2; }, kWithText, true, true, true},
    {"WithoutTextSavesAndStartsKelvora", [](FakeHost& host) { host.textCount = 0; }, kWithoutText, true, true, true},
    {"ASaveThatWritesNothingStillStartsKelvora", [](FakeHost& host) { host.saveWritesFile = false; }, kWithoutText,
     true, false, true},
    {"EveryHostCallAfterTheBlockFailingStillDeletesAndStarts",
     [](FakeHost& host) {
       host.textCount = 1;
       for (int entry : {25, 38, 44, 46}) host.FailEntry("AI Action Manager Suite", entry, FourCC("Fail"));
       host.FailEntry("AI Undo Suite", 1, FourCC("Fail"));
       host.RefuseSuite("AI Matching Art Suite");
     },
     kWithoutText, true, false, true},
    {"NoParameterBlockLeavesEverythingAlone",
     [](FakeHost& host) { host.FailEntry("AI Action Manager Suite", 31, FourCC("NoBk")); }, {}, false, false, false},
};

class SendOnce : public SendEndToEnd, public ::testing::WithParamInterface<OneUse> {};

TEST_P(SendOnce, DeletesSavesAndStartsAsTheCaseWants) {
  const OneUse& c = GetParam();
  c.arrange(host_);
  const OldExport old(import_.ExportFile(), scratch_.Path());
  ASSERT_TRUE(old.Ok());

  const Use use = GoOnce();

  EXPECT_EQ(use.result, 0);
  EXPECT_EQ(host_.ActionsPlayed(), c.actions);
  EXPECT_TRUE(old.KeptItsOwnData()) << "nothing was written into the old file";
  if (!c.oldExportDeleted) {
    EXPECT_EQ(old.Now(), kOldExport) << "no block, no deletion";
  } else if (c.saved) {
    EXPECT_EQ(old.Now(), kHostSave) << "a new file, saved after the old one was deleted";
  } else {
    EXPECT_EQ(old.Now(), std::nullopt) << "the old file is gone although nothing was saved";
  }

  if (c.saved) {
    EXPECT_THAT(host_.savedFiles, ElementsAre(HostForm(import_.ExportFile())));
  } else {
    EXPECT_THAT(host_.savedFiles, IsEmpty());
  }

  if (!c.launched) {
    EXPECT_THAT(use.started, IsEmpty());
    return;
  }
  ASSERT_EQ(use.started.size(), 1u);
  ASSERT_TRUE(probes_.WaitForRecords(1));
  const ProbeRecord record = probes_.Records().at(0);
  EXPECT_EQ(record.pid, *use.started.begin());
  EXPECT_TRUE(ProbeSession::Running(record.pid)) << "the program waits for the test, so the command did not wait";
  EXPECT_EQ(Utf8(record.commandLine), Utf8(ExpectedLine()));
  EXPECT_THAT(record.args, ElementsAre(program_.Path() + L"\\kelvora.exe", import_.ExportFile()));
}

INSTANTIATE_TEST_SUITE_P(Cases, SendOnce, ::testing::ValuesIn(kUses),
                         [](const ::testing::TestParamInfo<OneUse>& info) { return std::string(info.param.name); });

TEST_F(SendEndToEnd, TwoUsesInARowEachAskForABlockDeleteRewriteAndStart) {
  host_.textCount = 1;
  std::vector<DWORD> pids;
  for (int use = 1; use <= 2; ++use) {
    SCOPED_TRACE("use " + std::to_string(use));
    const OldExport old(import_.ExportFile(), scratch_.Path());
    ASSERT_TRUE(old.Ok());

    const Use result = GoOnce();

    EXPECT_EQ(result.result, 0);
    EXPECT_TRUE(old.KeptItsOwnData());
    EXPECT_EQ(old.Now(), kHostSave);
    ASSERT_EQ(result.started.size(), 1u);
    pids.push_back(*result.started.begin());
  }

  ASSERT_EQ(host_.blocks.size(), 2u) << "a block of its own for each use";
  for (const auto& block : host_.blocks) EXPECT_EQ(block.second.size(), 7u);
  EXPECT_EQ(host_.savedFiles.size(), 2u);
  EXPECT_EQ(host_.ActionsPlayed().size(), 8u);
  ASSERT_TRUE(probes_.WaitForRecords(2));
  const std::vector<ProbeRecord> records = probes_.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const ProbeRecord& record : records) {
    EXPECT_EQ(Utf8(record.commandLine), Utf8(ExpectedLine()));
    EXPECT_TRUE(ProbeSession::Running(record.pid)) << "the first program is left running";
  }
  EXPECT_NE(pids[0], pids[1]);
}

// --- under another roaming folder, in the demo host as a child started afterwards

struct Child {
  int exitCode = -1;
  std::string output;
  std::multimap<std::string, std::string> values;
  std::vector<std::string> Get(const std::string& key) const {
    std::vector<std::string> found;
    for (auto range = values.equal_range(key); range.first != range.second; ++range.first) {
      found.push_back(range.first->second);
    }
    return found;
  }
};

// Runs kvhost with its machine-readable output and collects its key=value lines. The output
// goes to a file, not a pipe: a program that kvhost starts may hold kvhost's standard handles
// for as long as it runs.
Child RunDemoHost(const std::wstring& arguments, const std::wstring& outputFile) {
  Child child;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return child;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::wstring line = L"\"" + testhost::ProgramFolder() + L"\\kvhost.exe\" --machine " + arguments;
  PROCESS_INFORMATION process{};
  const bool created =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process) != 0;
  CloseHandle(out);
  if (!created) return child;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  child.exitCode = static_cast<int>(code);

  child.output = ReadFileText(outputFile);
  std::istringstream lines(child.output);
  std::string text;
  while (std::getline(lines, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t equals = text.find('=');
    if (equals != std::string::npos) child.values.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return child;
}

// A roaming folder under base of exactly this many UTF-16 units, in segments of at most 100.
std::wstring RoamingOfLength(const std::wstring& base, size_t length) {
  std::wstring path = base;
  for (wchar_t letter = L'a'; path.size() < length; ++letter) {
    const size_t room = length - path.size() - 1;
    size_t segment = room < 100 ? room : 100;
    if (room - segment == 1) --segment;  // never leave a lone separator at the end
    path += L"\\" + std::wstring(segment, letter);
  }
  return path;
}

struct Roaming {
  const char* name;
  std::function<std::wstring(const std::wstring& base)> make;
  size_t exportLength;  // 0: not checked
  bool fits;            // whether the export path fits the host's 256-byte path text
};

void PrintTo(const Roaming& roaming, std::ostream* out) { *out << roaming.name; }

const size_t kSuffixLength = std::wstring(L"\\Kelvora\\Import\\illustrator.ai").size();

const Roaming kRoamings[] = {
    {"ExportPathOf255UnitsReachesTheHostWhole",
     [](const std::wstring& base) { return RoamingOfLength(base, 255 - kSuffixLength); }, 255, true},
    {"ExportPathOf256UnitsIsNeitherSavedNorStarted",
     [](const std::wstring& base) { return RoamingOfLength(base, 256 - kSuffixLength); }, 256, false},
    {"ALetterOutsideAsciiReachesTheHostAsAnUnderscore",
     [](const std::wstring& base) { return base + L"\\R\u00F6aming"; }, 0, true},
    {"ALetterBeyondTheBasicPlaneReachesTheHostAsTwoUnderscores",
     [](const std::wstring& base) { return base + L"\\R\U0001F600aming"; }, 0, true},
};

class SendUnderRoaming : public ::testing::TestWithParam<Roaming>, protected KelvoraInstalled {
 protected:
  void TearDown() override { EndStartedPrograms(probes_, started_); }
};

TEST_P(SendUnderRoaming, TheHostGetsTheAsciiFormAndKelvoraTheTruePath) {
  const Roaming& c = GetParam();
  ASSERT_TRUE(installed_);
  TempFolder base(L"kvsend-roam");
  const std::wstring roaming = c.make(base.Path());
  const std::wstring exportPath = ExportPathUnder(roaming);
  if (c.exportLength != 0) {
    ASSERT_EQ(exportPath.size(), c.exportLength);
  }
  ASSERT_TRUE(testhost::MakeFolders(roaming + L"\\Kelvora\\Import"));
  const OldExport old(exportPath, scratch_.Path());
  ASSERT_TRUE(old.Ok());

  Child child;
  {
    testhost::ScopedRoamingFolder pointed(roaming);
    child = RunDemoHost(L"--no-registry --text-count 1", scratch_.Path() + L"\\kvhost.txt");
  }
  for (const std::string& count : child.Get("started")) started_ += std::stoul(count);

  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(child.Get("result"), ElementsAre("0"));
  // The old file at the true path is deleted in every case; the host saves at the path it was
  // given, which is the same file only when the path is pure ASCII.
  const bool ascii = HostForm(exportPath) == testhost::Narrow(exportPath);
  const bool savedThere = c.fits && ascii;
  EXPECT_EQ(old.Now(), savedThere ? std::optional<std::string>(kHostSave) : std::nullopt);
  EXPECT_EQ(child.Get("saved"), savedThere ? std::vector<std::string>{HostForm(exportPath)} : std::vector<std::string>{});

  if (!c.fits) {
    EXPECT_THAT(child.Get("call"), ElementsAre("\"AI Action Manager Suite\" #31 (out=0x0)"))
        << "a cut path would name another file: no parameter, no action";
    EXPECT_THAT(child.Get("name"), IsEmpty());
    EXPECT_THAT(child.Get("started"), ElementsAre("0"));
    return;
  }
  EXPECT_THAT(child.Get("name"), ElementsAre(HostForm(exportPath)));
  EXPECT_EQ(child.Get("call").size(), 15u) << "the whole use, outlines and undo included";
  EXPECT_THAT(child.Get("started"), ElementsAre("1"));
  ASSERT_TRUE(probes_.WaitForRecords(1));
  const ProbeRecord record = probes_.Records().at(0);
  EXPECT_EQ(Utf8(record.commandLine), Utf8(CommandLine(program_.Path(), exportPath)));
  ASSERT_EQ(record.args.size(), 2u);
  EXPECT_EQ(Utf8(record.args[1]), Utf8(exportPath)) << "the true path, every letter as it is";
}

INSTANTIATE_TEST_SUITE_P(Cases, SendUnderRoaming, ::testing::ValuesIn(kRoamings),
                         [](const ::testing::TestParamInfo<Roaming>& info) { return std::string(info.param.name); });

}  // namespace
