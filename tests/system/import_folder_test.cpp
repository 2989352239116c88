// The import folder: the user's roaming application-data folder as the shell gives it, with the
// suffix behind it, whatever that folder looks like and whether or not the import folder exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <optional>
#include <string>

#include "../child/run_child.h"
#include "kelvora_plugin.h"
#include "scoped.h"

using testhost::FileExists;
using testhost::RoamingFolder;
using testhost::TempFolder;

namespace {

const std::wstring kSuffix = L"\\Kelvora\\Import";

// GetImportFolder() of a child started now, which reads the shell folders afresh.
std::optional<std::wstring> ImportFolderInChild() {
  TempFolder out(L"kvchild-out");
  const std::wstring file = out.Path() + L"\\import.txt";
  if (child::Run(L"import \"" + file + L"\"") != 0) return std::nullopt;
  return testhost::Wide(testhost::ReadFileText(file));
}

// Folders near the path limit need the long form to be made and removed.
std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

bool MakeLongFolders(const std::wstring& path) {
  for (size_t cut = path.find(L'\\', 3); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
    CreateDirectoryW(Long(path.substr(0, cut)).c_str(), nullptr);
  }
  CreateDirectoryW(Long(path).c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW(Long(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void RemoveLongFolders(const std::wstring& path, const std::wstring& stopAt) {
  for (std::wstring folder = path; folder.size() > stopAt.size(); folder.resize(folder.find_last_of(L'\\'))) {
    RemoveDirectoryW(Long(folder).c_str());
  }
}

TEST(ImportFolder, IsTheShellsRoamingFolderWithTheSuffix) {
  const std::wstring roaming = RoamingFolder();
  ASSERT_FALSE(roaming.empty());
  const bool existed = FileExists(roaming + kSuffix);
  const bool parentExisted = FileExists(roaming + L"\\Kelvora");
  KelvoraPlugin plugin(nullptr);

  const wxString first = plugin.GetImportFolder();
  const wxString second = plugin.GetImportFolder();

  EXPECT_EQ(first.ToStdWstring(), roaming + kSuffix);
  EXPECT_EQ(second, first);
  EXPECT_EQ(FileExists(roaming + kSuffix), existed) << "the lookup makes no folder";
  EXPECT_EQ(FileExists(roaming + L"\\Kelvora"), parentExisted);
}

// Wine's shell reads the folder afresh at each question, so a kept copy would show here.
TEST(ImportFolder, EachCallAsksTheShellAgain) {
  TempFolder roaming(L"kvroam-again");
  KelvoraPlugin plugin(nullptr);
  const wxString before = plugin.GetImportFolder();
  {
    testhost::ScopedRoamingFolder pointed(roaming.Path());
    EXPECT_EQ(plugin.GetImportFolder().ToStdWstring(), roaming.Path() + kSuffix);
  }
  EXPECT_EQ(plugin.GetImportFolder(), before);
}

TEST(ImportFolder, IsTheSameWhetherOrNotTheFolderExistsAndNoCallMakesIt) {
  TempFolder roaming(L"kvroam-exists");
  testhost::ScopedRoamingFolder pointed(roaming.Path());

  const std::optional<std::wstring> absent = ImportFolderInChild();
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, roaming.Path() + kSuffix);
  EXPECT_FALSE(FileExists(roaming.Path() + L"\\Kelvora")) << "nothing above the import folder is made either";

  ASSERT_TRUE(testhost::MakeFolders(roaming.Path() + kSuffix));
  EXPECT_EQ(ImportFolderInChild(), absent);
}

// A roaming folder of an unusual shape and what the import folder must then be.
struct RoamingShape {
  const char* name;
  // Makes the roaming folder under base (which exists) and returns it.
  std::function<std::wstring(const std::wstring& base)> make;
  std::function<std::wstring(const std::wstring& roaming)> expected;
  size_t expectedLength;  // 0: not checked
};

void PrintTo(const RoamingShape& shape, std::ostream* out) { *out << shape.name; }

std::wstring Padded(const std::wstring& base, size_t length) {
  std::wstring path = base;
  for (wchar_t letter = L'a'; path.size() < length; ++letter) {
    const size_t room = length - path.size() - 1;
    size_t segment = std::min<size_t>(room, 100);
    if (room - segment == 1) --segment;  // never leave a lone separator at the end
    path += L"\\" + std::wstring(segment, letter);
  }
  return path;
}

const RoamingShape kShapes[] = {
    {"EndingInASeparatorGivesTwoInARow",
     [](const std::wstring& base) { return base + L"\\roam\\"; },
     [](const std::wstring& roaming) { return roaming + L"\\Kelvora\\Import"; }, 0},
    {"LettersOutsideAsciiStandUnchanged",
     [](const std::wstring& base) { return base + L"\\r\u00F6am \u03A9 \u6F22"; },
     [](const std::wstring& roaming) { return roaming + L"\\Kelvora\\Import"; }, 0},
    {"OfTheLongest259CharactersGives274", [](const std::wstring& base) { return Padded(base, 259); },
     [](const std::wstring& roaming) { return roaming + L"\\Kelvora\\Import"; }, 274},
};

class ImportFolderUnder : public ::testing::TestWithParam<RoamingShape> {};

TEST_P(ImportFolderUnder, TheShellsFolderPassesUnchangedWithTheSuffix) {
  const RoamingShape& shape = GetParam();
  TempFolder base(L"kvroam-shape");
  const std::wstring roaming = shape.make(base.Path());
  ASSERT_TRUE(MakeLongFolders(roaming)) << testhost::Utf8(roaming);

  std::optional<std::wstring> folder;
  {
    testhost::ScopedRoamingFolder pointed(roaming);
    folder = ImportFolderInChild();
  }
  RemoveLongFolders(roaming, base.Path());

  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(testhost::Utf8(*folder), testhost::Utf8(shape.expected(roaming)));
  if (shape.expectedLength != 0) {
    EXPECT_EQ(folder->size(), shape.expectedLength);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ImportFolderUnder, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<RoamingShape>& info) { return std::string(info.param.name); });

// Wine cannot be made to have no roaming folder at all, but an empty AppData value makes its
// shell answer an empty folder with a failure code, which the library passes on unchecked.
TEST(ImportFolder, AnEmptyRoamingFolderGivesTheSuffixAlone) {
  std::optional<std::wstring> folder;
  {
    testhost::ScopedRoamingFolder pointed(L"");
    folder = ImportFolderInChild();
  }
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(testhost::Utf8(*folder), "\\Kelvora\\Import");
  EXPECT_EQ(folder->size(), 15u);
}

}  // namespace
