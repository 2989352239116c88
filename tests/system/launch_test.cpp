// The launch of the Kelvora program: the stand-in program installed as kelvora.exe in a folder
// with blanks, the registry pointing there, and what the started program saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>

#include <wx/log.h>

#include "processes.h"
#include "expectations.h"
#include "../child/run_child.h"
#include "fake_host.h"
#include "kelvora_plugin.h"
#include "loaded_plugin.h"
#include "probe.h"
#include "scoped.h"

using testhost::FakeHost;
using testhost::ProbeRecord;
using testhost::ProbeSession;
using testhost::ScopedRegistryValue;
using testhost::TempFolder;
using testhost::Utf8;
using ::testing::ElementsAre;

namespace {

std::wstring ExportPathUnder(const std::wstring& roaming) { return roaming + L"\\Kelvora\\Import\\illustrator.ai"; }

// Joins the folder with a separator of its own whatever the folder ends in: "X" gives
// "X\kelvora.exe" and "X\" gives "X\\kelvora.exe". Both parts stand in quotes with a single blank
// between them.
std::wstring ExpectedLine(const std::wstring& folder, const std::wstring& roaming) {
  return L"\"" + folder + L"\\kelvora.exe\" \"" + ExportPathUnder(roaming) + L"\"";
}

// Gives an empty string on any failure, which can't equal the path a test expects. The length goes
// in as the buffer's size and comes back as the number of characters without the NUL.
std::wstring ImagePath(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::wstring();
  wchar_t path[MAX_PATH * 4];
  DWORD length = MAX_PATH * 4;
  const bool ok = QueryFullProcessImageNameW(process, 0, path, &length) != 0;
  CloseHandle(process);
  return ok ? std::wstring(path, length) : std::wstring();
}

// Windows paths ignore case, so the comparison does too, by code unit and without any locale. As a
// plain function it fits EXPECT_PRED2, which prints both paths when they differ.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The order of the members matters: program_ is built from base_, so base_ has to be declared
// first. plugin_ comes last and is therefore destroyed before the folders and the registry value
// it worked with.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProbeSession::Install(program_));
    // Where an unquoted program path would end at its first blank.
    ASSERT_TRUE(CopyFileW((testhost::ProgramFolder() + L"\\kvprobe.exe").c_str(), (base_.Path() + L"\\decoy.exe").c_str(),
                          FALSE));
    // On success this is the length without the NUL, on failure 0, and for a buffer that is too
    // small the size needed. Only a value between the two limits means that oldDirectory_ can be
    // restored later.
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, oldDirectory_);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    ASSERT_TRUE(SetCurrentDirectoryW(hostDirectory_.Path().c_str()));
    value_.SetString(testhost::Narrow(program_));
  }

  void TearDown() override {
    // Nothing may be left running, and the launch keeps no window of its own for a program.
    probes_.Release();
    // The programs wait for the test, so waiting for their exit before Release() would not end.
    probes_.WaitForExit();
    FakeHost::PumpWindowMessages();
    EXPECT_EQ(expect::ThreadWindows(), 0);
    // Windows doesn't remove a directory that is still some process's current one, so this process
    // steps out before hostDirectory_ is destroyed.
    SetCurrentDirectoryW(oldDirectory_);
  }

  // The one record of the one program that this launch started.
  ProbeRecord LaunchOne() {
    const std::set<DWORD> before = testhost::ChildProcesses();
    plugin_.LaunchKelvora();
    const std::set<DWORD> started = testhost::ChildProcessesSince(before);
    FakeHost::PumpWindowMessages();
    EXPECT_EQ(started.size(), 1u);
    const size_t known = probes_.Records().size();
    EXPECT_TRUE(probes_.WaitForRecords(known + 1));
    // Matches by process id, so after a second launch the first program's record is passed over.
    for (const ProbeRecord& record : probes_.Records()) {
      if (started.count(record.pid) != 0) return record;
    }
    // ASSERT macros can't be used in a function that returns a value; the failure is noted here
    // and the caller goes on with an empty record.
    ADD_FAILURE() << "no record of the started program";
    return ProbeRecord();
  }

  const std::wstring roaming_ = testhost::RoamingFolder();
  ScopedRegistryValue value_;
  TempFolder base_{L"kvlaunch"};
  const std::wstring program_ = base_.Path() + L"\\decoy dir\\Kelvora folder";
  TempFolder hostDirectory_{L"kv host directory"};
  wchar_t oldDirectory_[MAX_PATH] = {};
  ProbeSession probes_{true};
  wxLogNull noLog_;  // as the send command has it around the launch
  KelvoraPlugin plugin_{nullptr};
};

TEST_F(Launch, StartsTheProgramOnTheExportPathAndReturnsWhileItRuns) {
  // A handle of the host's that any program started with inheritance would get.
  const std::wstring offered = probes_.OfferInheritableHandle();
  ASSERT_FALSE(offered.empty()) << GetLastError();

  const ProbeRecord record = LaunchOne();

  EXPECT_TRUE(ProbeSession::Running(record.pid)) << "the program waits for the test, so the launch did not wait";
  EXPECT_EQ(Utf8(record.commandLine), Utf8(ExpectedLine(program_, roaming_)));
  EXPECT_THAT(record.args, ElementsAre(program_ + L"\\kelvora.exe", ExportPathUnder(roaming_)));
  EXPECT_PRED2(SamePath, ImagePath(record.pid), program_ + L"\\kelvora.exe") << "not a program cut at a blank";
  EXPECT_EQ(Utf8(record.currentDirectory), Utf8(hostDirectory_.Path())) << "the host's current directory";
  EXPECT_FALSE(record.offeredHandle.empty()) << "the program was told the handle";
  EXPECT_EQ(Utf8(record.offeredFileOwn), Utf8(offered)) << "the program can name the file through a handle";
  EXPECT_NE(Utf8(record.offeredHandleFile), Utf8(offered)) << "the program inherited the host's handles";
}

TEST_F(Launch, AFolderEndingInABackslashGivesTwoBeforeTheProgram) {
  value_.SetString(testhost::Narrow(program_) + "\\");

  const ProbeRecord record = LaunchOne();

  EXPECT_EQ(Utf8(record.commandLine), Utf8(ExpectedLine(program_ + L"\\", roaming_)));
  ASSERT_EQ(record.args.size(), 2u);
  EXPECT_EQ(record.args[1], ExportPathUnder(roaming_));
}

TEST_F(Launch, TwoLaunchesStartTwoProgramsAndLeaveTheFirstAlone) {
  const ProbeRecord first = LaunchOne();
  const ProbeRecord second = LaunchOne();

  EXPECT_NE(first.pid, second.pid);
  EXPECT_TRUE(ProbeSession::Running(first.pid)) << "the first program is left alone";
  EXPECT_TRUE(ProbeSession::Running(second.pid));
  EXPECT_EQ(first.commandLine, second.commandLine);
  EXPECT_EQ(probes_.Records().size(), 2u);
}

// Values with which the launch must start nothing and return normally.
struct Unstartable {
  const char* name;
  // The program folder comes without a backslash at its end; base is the temporary folder two
  // levels above it.
  std::function<void(ScopedRegistryValue& value, const std::wstring& program, const std::wstring& base)> store;
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the bytes
// of the struct.
void PrintTo(const Unstartable& value, std::ostream* out) { *out << value.name; }

const Unstartable kUnstartable[] = {
    {"NoKey", [](ScopedRegistryValue& value, const std::wstring&, const std::wstring&) { value.DeleteKey(); }},
    {"NoValue", [](ScopedRegistryValue& value, const std::wstring&, const std::wstring&) { value.Delete(); }},
    {"EmptyValue", [](ScopedRegistryValue& value, const std::wstring&, const std::wstring&) { value.SetString(""); }},
    {"ValueTooLongToRead",
     [](ScopedRegistryValue& value, const std::wstring& program, const std::wstring&) {
       // Extra backslashes still name the same folder, so a value read only in part would find
       // kelvora.exe and show up as a started program.
       value.SetString(testhost::Narrow(program) + std::string(600, '\\'));
     }},
    {"ValueOf512BytesWithoutAZero",
     [](ScopedRegistryValue& value, const std::wstring& program, const std::wstring&) {
       // Padded with backslashes for the same reason: the 512 bytes name a folder that does hold
       // the program. Stored as REG_BINARY, they go in without a closing zero.
       std::string data = testhost::Narrow(program);
       data.resize(512, '\\');
       value.Set(REG_BINARY, data.data(), 512);
     }},
    // Quoted as it stands, this line would start the probe with another argument.
    {"FolderWithADoubleQuote",
     [](ScopedRegistryValue& value, const std::wstring& program, const std::wstring&) {
       // The line would read "<program>\kelvora.exe" "C:\elsewhere\kelvora.exe" and then the
       // export path, so its first quoted part names a program that exists.
       value.SetString(testhost::Narrow(program) + "\\kelvora.exe\" \"C:\\elsewhere");
     }},
    {"FolderWithoutTheProgram",
     [](ScopedRegistryValue& value, const std::wstring&, const std::wstring& base) {
       testhost::MakeFolders(base + L"\\empty folder");
       value.SetString(testhost::Narrow(base) + "\\empty folder");
     }},
};

// Launch is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class LaunchOf : public Launch, public ::testing::WithParamInterface<Unstartable> {
 protected:
  // An empty folder would make the program path "\kelvora.exe": the root of the current drive.
  void SetUp() override {
    Launch::SetUp();
    wchar_t root[MAX_PATH];
    // A path with a leading backslash is resolved on the drive of the current directory, so
    // Launch::SetUp() must have changed directory before this.
    ASSERT_GT(GetFullPathNameW(L"\\kelvora.exe", MAX_PATH, root, nullptr), 0u);
    rootProgram_ = root;
    // A file that is already there is neither overwritten nor, since madeRootProgram_ stays false,
    // deleted afterwards.
    if (!testhost::FileExists(rootProgram_)) {
      ASSERT_TRUE(CopyFileW((testhost::ProgramFolder() + L"\\kvprobe.exe").c_str(), rootProgram_.c_str(), TRUE));
      madeRootProgram_ = true;
    }
  }
  void TearDown() override {
    // Comes first because Windows refuses to delete the file of a running program, and this call
    // waits for the probes to exit.
    Launch::TearDown();
    if (madeRootProgram_) DeleteFileW(rootProgram_.c_str());
  }

  std::wstring rootProgram_;
  bool madeRootProgram_ = false;
};

TEST_P(LaunchOf, StartsNothingAndReturns) {
  GetParam().store(value_, program_, base_.Path());
  const std::set<DWORD> before = testhost::ChildProcesses();

  plugin_.LaunchKelvora();

  EXPECT_TRUE(testhost::ChildProcessesSince(before).empty());
  FakeHost::PumpWindowMessages();
  EXPECT_EQ(expect::ThreadWindows(), 0) << "nothing is watched";
}

INSTANTIATE_TEST_SUITE_P(Values, LaunchOf, ::testing::ValuesIn(kUnstartable),
                         [](const ::testing::TestParamInfo<Unstartable>& info) { return std::string(info.param.name); });

// The roaming folder comes from the shell of a process started after it was pointed elsewhere.
struct RoamingName {
  const char* name;
  const wchar_t* folder;
};

void PrintTo(const RoamingName& folder, std::ostream* out) { *out << folder.name; }

// Two blanks in a row would not survive a path being split into arguments and joined again with
// single ones.
const RoamingName kRoamingNames[] = {
    {"WithBlanks", L"roaming with  blanks"},
    {"WithLettersOutsideAscii", L"r\u00F6aming \u03A9\u6F22"},
};

class LaunchUnder : public Launch, public ::testing::WithParamInterface<RoamingName> {};

TEST_P(LaunchUnder, TheExportPathReachesTheProgramWholeAsItsOneArgument) {
  TempFolder roamingBase(L"kvroam-launch");
  const std::wstring roaming = roamingBase.Path() + L"\\" + GetParam().folder;
  ASSERT_TRUE(testhost::MakeFolders(roaming));
  {
    testhost::ScopedRoamingFolder pointed(roaming);
    // The launch runs in a child process rather than through plugin_, so LaunchOne() is of no use
    // here and the test waits for the record itself.
    ASSERT_EQ(child::Run(L"launch"), 0);
  }
  ASSERT_TRUE(probes_.WaitForRecords(1));

  const std::vector<ProbeRecord> records = probes_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Utf8(records[0].commandLine), Utf8(ExpectedLine(program_, roaming)));
  EXPECT_THAT(records[0].args, ElementsAre(program_ + L"\\kelvora.exe", ExportPathUnder(roaming)));
}

INSTANTIATE_TEST_SUITE_P(Folders, LaunchUnder, ::testing::ValuesIn(kRoamingNames),
                         [](const ::testing::TestParamInfo<RoamingName>& info) { return std::string(info.param.name); });

}  // namespace
