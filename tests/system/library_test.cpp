// Kelvora.aip as a host meets it: its PE headers read from the file, its resources read back
// through Windows, and a reload after the library was mapped again at another address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>
#include <winver.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "expectations.h"
#include "fake_host.h"
#include "loaded_plugin.h"
#include "plugin.h"
#include "scoped.h"

using testhost::Basic;
using testhost::BuiltPluginPath;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// std::tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
// step through unsigned char.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// The PE file, parsed from its bytes; every read is bounds-checked, so a damaged file fails the
// test instead of the test program.
class PeFile {
 public:
  // Follows the chain of headers and throws at the first one that doesn't fit; GoogleTest reports
  // the exception as a failure of the running test. With e_lfanew at 0x80 the signature takes 4
  // bytes and the file header 20, so the optional header starts at 0x98.
  explicit PeFile(std::string bytes) : bytes_(std::move(bytes)) {
    const auto dos = At<IMAGE_DOS_HEADER>(0);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE) throw std::runtime_error("no MZ header");
    // e_lfanew is signed. A negative value turns into a huge size_t, which At() refuses on the
    // next line before anything is added to it.
    const size_t ntOffset = static_cast<size_t>(dos.e_lfanew);
    if (At<DWORD>(ntOffset) != IMAGE_NT_SIGNATURE) throw std::runtime_error("no PE signature");
    file_ = At<IMAGE_FILE_HEADER>(ntOffset + sizeof(DWORD));
    const size_t optionalOffset = ntOffset + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
    // The magic number is read on its own first, because the 32-bit and the 64-bit optional header
    // lay out their fields differently.
    if (At<WORD>(optionalOffset) != IMAGE_NT_OPTIONAL_HDR64_MAGIC) throw std::runtime_error("not PE32+");
    optional_ = At<IMAGE_OPTIONAL_HEADER64>(optionalOffset);
    // The section table starts where the file says the optional header ends, which need not be
    // sizeof(IMAGE_OPTIONAL_HEADER64) further on.
    const size_t sectionOffset = optionalOffset + file_.SizeOfOptionalHeader;
    for (WORD i = 0; i < file_.NumberOfSections; ++i) {
      sections_.push_back(At<IMAGE_SECTION_HEADER>(sectionOffset + i * sizeof(IMAGE_SECTION_HEADER)));
    }
  }

  const IMAGE_FILE_HEADER& FileHeader() const { return file_; }
  const IMAGE_OPTIONAL_HEADER64& OptionalHeader() const { return optional_; }
  const std::vector<IMAGE_SECTION_HEADER>& Sections() const { return sections_; }

  // A directory the file doesn't have comes back zeroed, so callers need only test VirtualAddress
  // for 0. The index must be one of the IMAGE_DIRECTORY_ENTRY constants, since the array has a
  // fixed size.
  IMAGE_DATA_DIRECTORY Directory(unsigned index) const {
    if (index >= optional_.NumberOfRvaAndSizes) return {};
    return optional_.DataDirectory[index];
  }

  // Walks the descriptors, which lie one after another without a count, up to the zero entry that
  // closes them. Should that entry be missing, the walk ends in an exception from At() or
  // StringAt() at the latest when the file runs out.
  std::vector<std::string> ImportedLibraries() const {
    std::vector<std::string> names;
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.VirtualAddress == 0) return names;
    for (size_t offset = Offset(directory.VirtualAddress);; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      const auto descriptor = At<IMAGE_IMPORT_DESCRIPTOR>(offset);
      if (descriptor.Name == 0 && descriptor.FirstThunk == 0) break;
      names.push_back(StringAt(descriptor.Name));
    }
    return names;
  }

  // The same walk over the table of libraries that are loaded at their first use. The ordinary
  // import table doesn't list them, so a check of the imports needs both.
  std::vector<std::string> DelayImportedLibraries() const {
    std::vector<std::string> names;
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    if (directory.VirtualAddress == 0) return names;
    for (size_t offset = Offset(directory.VirtualAddress);; offset += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
      const auto descriptor = At<IMAGE_DELAYLOAD_DESCRIPTOR>(offset);
      if (descriptor.DllNameRVA == 0) break;
      names.push_back(StringAt(descriptor.DllNameRVA));
    }
    return names;
  }

  // functions counts the entries of the address table, names only those exported by name. A
  // function exported by ordinal alone raises the first and not the second.
  struct Exports {
    std::string libraryName;
    DWORD functions = 0;
    std::vector<std::string> names;
  };

  Exports ExportTable() const {
    Exports exports;
    const IMAGE_DATA_DIRECTORY directory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    if (directory.VirtualAddress == 0) return exports;
    const auto table = At<IMAGE_EXPORT_DIRECTORY>(Offset(directory.VirtualAddress));
    exports.libraryName = StringAt(table.Name);
    exports.functions = table.NumberOfFunctions;
    for (DWORD i = 0; i < table.NumberOfNames; ++i) {
      // The name table holds addresses, not text: the inner read fetches the address of name i,
      // and StringAt() follows it.
      exports.names.push_back(StringAt(At<DWORD>(Offset(table.AddressOfNames) + i * sizeof(DWORD))));
    }
    return exports;
  }

 private:
  // Copies the bytes out, because an offset in the file need not be aligned for T, which must be a
  // plain record. The test subtracts instead of adding, so a huge offset can't wrap around. At
  // offset 100 of a 102-byte file, 2 bytes are left: a WORD is read, a DWORD throws.
  template <class T>
  T At(size_t offset) const {
    if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) throw std::runtime_error("read past the file");
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }

  // Turns an address in the mapped image into a position in the file. For a section mapped at
  // 0x1000 whose data starts at 0x400 in the file, 0x1010 becomes 0x410.
  size_t Offset(DWORD rva) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      const DWORD extent = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      // The first comparison has to come first: the numbers are unsigned, and an address below the
      // section would wrap to a large difference.
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent) {
        return section.PointerToRawData + (rva - section.VirtualAddress);
      }
    }
    throw std::runtime_error("address in no section");
  }

  // An offset past the end makes find() return npos too, so both a missing NUL and a bad position
  // throw before substr() is reached.
  std::string StringAt(DWORD rva) const {
    const size_t offset = Offset(rva);
    const size_t end = bytes_.find('\0', offset);
    if (end == std::string::npos) throw std::runtime_error("unterminated name");
    return bytes_.substr(offset, end - offset);
  }

  std::string bytes_;
  IMAGE_FILE_HEADER file_{};
  IMAGE_OPTIONAL_HEADER64 optional_{};
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

// An empty result counts as an unreadable file, so that the message names the path instead of a
// missing header.
PeFile BuiltLibrary() {
  std::string bytes = testhost::ReadFileText(BuiltPluginPath());
  if (bytes.empty()) throw std::runtime_error("cannot read " + testhost::Utf8(BuiltPluginPath()));
  return PeFile(std::move(bytes));
}

// Libraries every Windows installation has; MinGW's and wxWidgets' DLLs are none of them.
const std::set<std::string> kSystemLibraries = {
    "kernel32.dll", "user32.dll",  "gdi32.dll",   "advapi32.dll", "shell32.dll", "shlwapi.dll",
    "ole32.dll",    "oleaut32.dll", "version.dll", "msvcrt.dll",   "comctl32.dll", "comdlg32.dll",
    "ws2_32.dll",   "rpcrt4.dll",  "winmm.dll",   "ntdll.dll",    "uxtheme.dll", "userenv.dll",
    "psapi.dll",    "secur32.dll", "crypt32.dll", "bcrypt.dll",   "ucrtbase.dll",
};
// The anchors bind only to "lib" and "wx", which must start the name; the other words match
// anywhere in it. "libstdc++-6.dll" is caught by the first alternative already.
const std::regex kRuntimeLibrary(R"(^lib|stdc\+\+|gcc|pthread|mingw|^wx)", std::regex::icase);

// The set is in lower case, while import tables may spell a name like "KERNEL32.dll". rfind() with
// position 0 matches at the start only, so it serves as a prefix test for the API sets.
bool IsSystemLibrary(const std::string& name) {
  const std::string lower = Lower(name);
  return kSystemLibraries.count(lower) == 1 || lower.rfind("api-ms-win-", 0) == 0;
}

TEST(LibraryFile, ImportsOnlyWindowsSystemLibraries) {
  const PeFile library = BuiltLibrary();
  std::vector<std::string> imported = library.ImportedLibraries();
  ASSERT_THAT(imported, ::testing::Contains(::testing::ResultOf(Lower, "kernel32.dll"))) << "the table was read";
  const std::vector<std::string> delayed = library.DelayImportedLibraries();
  imported.insert(imported.end(), delayed.begin(), delayed.end());
  for (const std::string& name : imported) {
    EXPECT_FALSE(std::regex_search(name, kRuntimeLibrary)) << name << " is a compiler or wxWidgets runtime";
    EXPECT_TRUE(IsSystemLibrary(name)) << name << " is not a Windows system library";
  }
  // A host, or a tool that lists what a plug-in needs, reads only the import table.
  EXPECT_THAT(delayed, IsEmpty()) << "every library is in the import table";
}

TEST(LibraryFile, ExportsPluginMainAndNothingElse) {
  const PeFile::Exports exports = BuiltLibrary().ExportTable();
  EXPECT_THAT(exports.names, ElementsAre("PluginMain"));
  // The list of names can't show an export without a name, so the size of the address table is
  // compared too.
  EXPECT_EQ(exports.functions, 1u) << "no export by ordinal only";
  EXPECT_EQ(exports.libraryName, "Kelvora.aip");
}

TEST(LibraryFile, HeaderMarksTheLibraryAslrAndDepCompatible) {
  const PeFile library = BuiltLibrary();
  EXPECT_EQ(library.FileHeader().Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_TRUE(library.FileHeader().Characteristics & IMAGE_FILE_DLL);

  const WORD characteristics = library.OptionalHeader().DllCharacteristics;
  EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << std::hex << characteristics;
  // For a 64-bit image this flag opens the wide range of random addresses; DYNAMIC_BASE alone
  // keeps it to a smaller one.
  EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << std::hex << characteristics;
  EXPECT_TRUE(characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << std::hex << characteristics;
  // A movable base is only real with the relocations that moving needs.
  EXPECT_FALSE(library.FileHeader().Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
  EXPECT_GT(library.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u);
}

TEST(LibraryFile, SectionsStartOnPageBoundariesInTheFileAsInMemory) {
  // A loader can then map the file's pages instead of reading the whole image in.
  const PeFile library = BuiltLibrary();
  const IMAGE_OPTIONAL_HEADER64& header = library.OptionalHeader();
  EXPECT_EQ(header.SectionAlignment, 0x1000u);
  EXPECT_EQ(header.FileAlignment, header.SectionAlignment);
  ASSERT_FALSE(library.Sections().empty());
  for (const IMAGE_SECTION_HEADER& section : library.Sections()) {
    if (section.SizeOfRawData == 0) continue;  // nothing in the file, as for .bss
    const std::string name(reinterpret_cast<const char*>(section.Name), strnlen(reinterpret_cast<const char*>(section.Name), 8));
    EXPECT_EQ(section.PointerToRawData % header.SectionAlignment, 0u) << name;
  }
}

TEST(LibraryFile, HeaderChecksumIsTheFilesOwn) {
  const std::wstring path = BuiltPluginPath();
  DWORD inHeader = 0, computed = 0;
  ASSERT_EQ(MapFileAndCheckSumW(path.c_str(), &inHeader, &computed), CHECKSUM_SUCCESS);
  EXPECT_NE(inHeader, 0u) << "the checksum is set";
  EXPECT_EQ(inHeader, computed);
}

// ---------------------------------------------------------------------------------------------
// Resources, read back the way the host and Windows read them.

constexpr WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// Sublanguage 1 shifted left by 10 bits is 0x0400, and primary language 9 makes it 0x0409, the
// number that also opens the string table's key "040904E4".
static_assert(kUsEnglish == 0x0409, "");
// Spelled out in the wide form, because RT_VERSION and RT_MANIFEST change their type with the
// UNICODE setting and the functions used here take wide names.
const LPCWSTR kVersionType = MAKEINTRESOURCEW(16);   // RT_VERSION
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);  // RT_MANIFEST

class LibraryResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded as data, the library runs none of its code and needs none of its imports. The handle
    // serves the resource functions only; RangeOf() needs a library that is loaded to run.
    module_ = LoadLibraryExW(BuiltPluginPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Returns a copy, which stays valid after TearDown() frees the library. The length comes from
  // the resource and not from a NUL, since these bytes may contain zeros. A missing resource gives
  // an empty string.
  std::string Resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceExW(module_, type, name, kUsEnglish);
    if (found == nullptr) return std::string();
    HGLOBAL loaded = LoadResource(module_, found);
    const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
    if (data == nullptr) return std::string();
    return std::string(static_cast<const char*>(data), SizeofResource(module_, found));
  }

  std::vector<WORD> Languages(LPCWSTR type, LPCWSTR name) const {
    std::vector<WORD> languages;
    // The callback has to be a plain function pointer, so the lambda captures nothing and gets the
    // vector through the LONG_PTR argument. Returning TRUE asks for the next language. With no
    // such resource the vector stays empty.
    EnumResourceLanguagesW(
        module_, type, name,
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(found)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&languages));
    return languages;
  }

  HMODULE module_ = nullptr;
};

TEST_F(LibraryResources, EachResourceIsUsEnglishOnly) {
  const struct {
    const char* what;
    LPCWSTR type;
    LPCWSTR name;
  } resources[] = {
      {"property list", L"PIPL", MAKEINTRESOURCEW(16000)},
      {"version", kVersionType, MAKEINTRESOURCEW(1)},
      {"manifest", kManifestType, MAKEINTRESOURCEW(2)},
  };
  for (const auto& resource : resources) {
    // ElementsAre with one value fails for a missing resource as well as for a second language
    // beside this one.
    EXPECT_THAT(Languages(resource.type, resource.name), ElementsAre(kUsEnglish)) << resource.what;
  }
}

// Sixteen bytes a line, so that a wrong byte shows where it is.
std::string HexBytes(const std::string& bytes) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte such as 0xEF would be sign-extended and print as FFFFFFEF. Two
    // digits and the NUL fit into the four characters.
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(bytes[i]));
    text += digits;
    text += i % 16 == 15 ? '\n' : ' ';
  }
  return text;
}

TEST_F(LibraryResources, PropertyListIsTheHundredAndSixBytesInPropertyOrder) {
  // Four-character codes are little-endian integers, so their characters lie reversed.
  const unsigned char expected[] = {
      0x01, 0x00,                                                        // 1
      0x00, 0x00, 0x00, 0x00,                                            // 0
      0x04, 0x00, 0x00, 0x00,                                            // four properties
      'E', 'B', 'D', 'A', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,    // 'ADBE' 'kind'
      'A', 'E', 'P', 'S',                                                // 'SPEA'
      'E', 'B', 'D', 'A', 's', 'r', 'v', 'i', 0, 0, 0, 0, 4, 0, 0, 0,    // 'ADBE' 'ivrs'
      2, 0, 0, 0,                                                        // 2
      'E', 'B', 'D', 'A', '6', '8', 'x', 'w', 0, 0, 0, 0, 12, 0, 0, 0,   // 'ADBE' 'wx86'
      'P', 'l', 'u', 'g', 'i', 'n', 'M', 'a', 'i', 'n', 0, 0,            // "PluginMain"
      'E', 'B', 'D', 'A', 'm', 'n', 'i', 'p', 0, 0, 0, 0, 12, 0, 0, 0,   // 'ADBE' 'pinm'
      'K', 'e', 'l', 'v', 'o', 'r', 'a', 0, 0, 0, 0, 0,                  // "Kelvora"
  };
  // The sum: a header of 2 + 4 + 4 = 10 bytes, two properties of 16 + 4 and two of 16 + 12, so 10
  // + 40 + 56 = 106.
  static_assert(sizeof expected == 106, "");
  const std::string pipl = Resource(L"PIPL", MAKEINTRESOURCEW(16000));
  EXPECT_EQ(pipl.size(), sizeof expected);
  EXPECT_EQ(HexBytes(pipl), HexBytes(std::string(reinterpret_cast<const char*>(expected), sizeof expected)));
}

// One block of a version resource: a key, a value, and the blocks inside it.
struct VersionBlock {
  std::wstring key;
  WORD type = 0;  // 1 text, 0 binary
  // The parser fills just one of these two: value with the raw bytes of a binary block, text with
  // the characters of a text block up to the NUL.
  std::string value;
  std::wstring text;
  std::vector<VersionBlock> children;

  // The pointer leads into children, so it holds only while this block lives and the vector is
  // unchanged. Keys are compared with their case, and the first match wins.
  const VersionBlock* Child(const std::wstring& name) const {
    for (const VersionBlock& child : children) {
      if (child.key == name) return &child;
    }
    return nullptr;
  }
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays. The root block shows it, where 6
// bytes of header and "VS_VERSION_INFO" with its NUL, 32 bytes, end at 38.
size_t Align4(size_t offset) { return (offset + 3) & ~size_t{3}; }

// Puts the low byte first, so 09 04 reads as 0x0409. The casts keep a byte above 0x7F from
// spreading its sign into the high half.
WORD WordAt(const std::string& data, size_t offset) {
  if (offset + 2 > data.size()) throw std::runtime_error("version block runs past the resource");
  return static_cast<WORD>(static_cast<unsigned char>(data[offset]) | static_cast<unsigned char>(data[offset + 1]) << 8);
}

// The text from offset up to its NUL or the limit; *after is just past the NUL.
std::wstring WideTextAt(const std::string& data, size_t offset, size_t limit, size_t* after) {
  std::wstring text;
  // Stops at the limit even when no NUL came, and needs two whole bytes for a character, so an odd
  // byte at the end is ignored.
  while (offset + 2 <= limit) {
    const wchar_t c = static_cast<wchar_t>(WordAt(data, offset));
    offset += 2;
    if (c == 0) break;
    text += c;
  }
  *after = offset;
  return text;
}

// Reads one block and, by calling itself, the blocks inside it: three words of header, the key,
// the value and the children, with value and children each starting at a multiple of 4. Offsets
// count from the start of the resource, so offset itself must be aligned.
VersionBlock ParseVersionBlock(const std::string& data, size_t offset) {
  const size_t length = WordAt(data, offset);
  const size_t valueLength = WordAt(data, offset + 2);
  VersionBlock block;
  block.type = WordAt(data, offset + 4);
  const size_t end = offset + length;
  // Checked before anything behind the header is used. The minimum of 6 also guarantees that the
  // loop over the children moves forward with each child.
  if (length < 6 || end > data.size()) throw std::runtime_error("bad version block length");
  size_t at = 0;
  block.key = WideTextAt(data, offset + 6, end, &at);
  // Rounding up can step past the end of a block that holds nothing after its key. The inner min()
  // below then makes the remaining length 0 instead of letting the subtraction wrap.
  at = Align4(at);
  // A text value's length counts characters, a binary one's bytes.
  const size_t valueBytes = std::min(block.type == 1 ? valueLength * 2 : valueLength, end - std::min(at, end));
  if (block.type == 1) {
    size_t ignored = 0;
    block.text = WideTextAt(data, at, at + valueBytes, &ignored);
  } else {
    block.value = data.substr(at, valueBytes);
  }
  at = Align4(at + valueBytes);
  while (at + 6 <= end) {
    block.children.push_back(ParseVersionBlock(data, at));
    // A child's length leaves out the padding behind it, so the next sibling starts at the rounded
    // offset. Fewer than 6 bytes left can't hold another header and end the loop.
    at = Align4(at + WordAt(data, at));
  }
  return block;
}

// GetFileVersionInfoW's copy of the version resource, queried by path.
class FileVersionInfo {
 public:
  FileVersionInfo() {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(BuiltPluginPath().c_str(), &ignored);
    data_.resize(size);
    ok_ = size != 0 && GetFileVersionInfoW(BuiltPluginPath().c_str(), 0, size, data_.data());
  }
  bool Ok() const { return ok_; }

  // VerQueryValueW points into data_, so the values are copied out. The byte count is divided by
  // the size of T: the 4 bytes of the translation give two WORDs, the 52 of the fixed part one
  // VS_FIXEDFILEINFO.
  template <class T>
  std::vector<T> Query(const std::wstring& path) const {
    void* value = nullptr;
    UINT length = 0;
    if (!ok_ || !VerQueryValueW(data_.data(), path.c_str(), &value, &length) || value == nullptr) return {};
    const T* first = static_cast<const T*>(value);
    return std::vector<T>(first, first + length / sizeof(T));  // binary values are counted in bytes
  }

  std::wstring String(const std::wstring& key) const {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = L"\\StringFileInfo\\040904E4\\" + key;
    if (!ok_ || !VerQueryValueW(data_.data(), path.c_str(), &value, &length) || value == nullptr) return L"<none>";
    return std::wstring(static_cast<const wchar_t*>(value));
  }

 private:
  std::vector<unsigned char> data_;
  bool ok_ = false;
};

TEST_F(LibraryResources, VersionFixedPartAndTranslation) {
  const FileVersionInfo info;
  ASSERT_TRUE(info.Ok()) << GetLastError();

  const std::vector<VS_FIXEDFILEINFO> fixed = info.Query<VS_FIXEDFILEINFO>(L"\\");
  ASSERT_EQ(fixed.size(), 1u);
  const VS_FIXEDFILEINFO& f = fixed[0];
  EXPECT_EQ(f.dwSignature, 0xFEEF04BDu);
  // The high word is the major number and the low word the minor one: 0x0011 is 17, and 0x0000 is
  // 0.
  EXPECT_EQ(f.dwFileVersionMS, 0x00110000u) << "17.0";
  EXPECT_EQ(f.dwFileVersionLS, 0u) << ".0.0";
  EXPECT_EQ(f.dwProductVersionMS, 0x00110000u);
  EXPECT_EQ(f.dwProductVersionLS, 0u);
  EXPECT_EQ(f.dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(f.dwFileFlags, 0u);
  EXPECT_EQ(f.dwFileOS, 4u);
  EXPECT_EQ(f.dwFileType, 2u);
  EXPECT_EQ(f.dwFileSubtype, 0u);
  EXPECT_EQ(f.dwFileDateMS, 0u);
  EXPECT_EQ(f.dwFileDateLS, 0u);

  const std::vector<WORD> translation = info.Query<WORD>(L"\\VarFileInfo\\Translation");
  // Programs build the name of the string table from this pair, so it has to agree with the key
  // "040904E4", or they would look for a table that isn't there.
  EXPECT_THAT(translation, ElementsAre(0x0409, 1252));
}

TEST_F(LibraryResources, VersionStringTableHasItsEntriesInOrder) {
  // The version functions look entries up by key and don't tell their order, so the order is taken
  // from the raw bytes.
  const std::string raw = Resource(kVersionType, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(raw.empty());
  const VersionBlock root = ParseVersionBlock(raw, 0);
  EXPECT_EQ(root.key, L"VS_VERSION_INFO");
  const VersionBlock* fileInfo = root.Child(L"StringFileInfo");
  ASSERT_NE(fileInfo, nullptr);
  ASSERT_EQ(fileInfo->children.size(), 1u) << "one string table";
  const VersionBlock& table = fileInfo->children[0];
  EXPECT_EQ(table.key, L"040904E4");

  std::vector<std::wstring> keys;
  for (const VersionBlock& entry : table.children) keys.push_back(entry.key);
  // Fatal on purpose: the lines below take the first eight keys and then keys[8], which needs all
  // nine.
  ASSERT_EQ(keys.size(), 9u);
  const std::vector<std::wstring> standard = {L"CompanyName",      L"FileDescription", L"FileVersion",
                                              L"InternalName",     L"LegalCopyright",  L"OriginalFilename",
                                              L"ProductName",      L"ProductVersion"};
  EXPECT_THAT(std::vector<std::wstring>(keys.begin(), keys.begin() + 8), ElementsAreArray(standard));

  // The second legal notice sits under a key that is none of the standard ones.
  const std::wstring ownKey = keys[8];
  const std::set<std::wstring> reserved = {L"Comments",     L"CompanyName",      L"FileDescription", L"FileVersion",
                                           L"InternalName", L"LegalCopyright",   L"LegalTrademarks", L"OriginalFilename",
                                           L"PrivateBuild", L"ProductName",      L"ProductVersion",  L"SpecialBuild"};
  EXPECT_FALSE(ownKey.empty());
  EXPECT_EQ(reserved.count(ownKey), 0u) << testhost::Utf8(ownKey);

  // The values as any program reads them, through the version functions.
  const FileVersionInfo info;
  ASSERT_TRUE(info.Ok());
  EXPECT_NE(info.String(L"CompanyName"), L"");
  EXPECT_EQ(info.String(L"FileDescription"), L"Adobe Illustrator SDK Plug-in");
  EXPECT_EQ(info.String(L"FileVersion"), L"17.0");
  EXPECT_EQ(info.String(L"InternalName"), L"Kelvora");
  EXPECT_NE(info.String(L"LegalCopyright"), L"");
  EXPECT_EQ(info.String(L"OriginalFilename"), L"Kelvora.aip");
  EXPECT_NE(info.String(L"ProductName"), L"");
  EXPECT_EQ(info.String(L"ProductVersion"), L"17.0");
  EXPECT_EQ(info.String(ownKey), info.String(L"LegalCopyright"));
  // Compares two independent readings of each entry, the parser's above and Windows' own, so a
  // mistake in the parser can't hide one in the resource.
  for (const VersionBlock& entry : table.children) {
    EXPECT_NE(info.String(entry.key), L"<none>") << testhost::Utf8(entry.key);
    EXPECT_EQ(info.String(entry.key), entry.text) << testhost::Utf8(entry.key);
  }
}

// A search in the text, not an XML parser. It takes the first tag that starts with the name, so
// "assembly" would also find "assemblyIdentity", and it knows only values in double quotes. A
// missing element gives an empty map, in which [] then yields an empty string and the caller's
// comparison fails.
std::map<std::string, std::string> Attributes(const std::string& xml, const std::string& element) {
  std::map<std::string, std::string> attributes;
  const size_t start = xml.find("<" + element);
  if (start == std::string::npos) return attributes;
  const std::string tag = xml.substr(start, xml.find('>', start) - start);
  // The pattern itself contains a parenthesis followed by a quote, which would end a raw string
  // without the "re" delimiter.
  const std::regex attribute(R"re(([\w:]+)\s*=\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute); it != std::sregex_iterator(); ++it) {
    attributes[(*it)[1]] = (*it)[2];
  }
  return attributes;
}

TEST_F(LibraryResources, ManifestRunsAsInvokerWithTheCommonControls) {
  const std::string manifest = Resource(kManifestType, MAKEINTRESOURCEW(2));
  ASSERT_GE(manifest.size(), 3u);
  const bool bom = manifest.compare(0, 3, "\xEF\xBB\xBF") == 0;
  EXPECT_TRUE(bom) << "UTF-8 byte-order mark";
  // The declaration must be the very first text, so the three bytes of the mark are cut off before
  // the test for position 0.
  const std::string xml = manifest.substr(bom ? 3 : 0);
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
  EXPECT_EQ(Attributes(xml, "?xml")["encoding"], "UTF-8");

  auto level = Attributes(xml, "requestedExecutionLevel");
  EXPECT_EQ(level["level"], "asInvoker");
  EXPECT_EQ(level["uiAccess"], "false");

  const size_t dependency = xml.find("<dependency>");
  ASSERT_NE(dependency, std::string::npos);
  // Attributes() takes the first match, and a manifest may name its own assembly in an
  // assemblyIdentity too. Cutting out the dependency makes sure that the identity read is the one
  // depended on.
  const std::string dependent = xml.substr(dependency, xml.find("</dependency>", dependency) - dependency);
  ASSERT_NE(dependent.find("<dependentAssembly>"), std::string::npos);
  auto identity = Attributes(dependent, "assemblyIdentity");
  EXPECT_EQ(identity["type"], "win32");
  EXPECT_EQ(identity["name"], "Microsoft.Windows.Common-Controls");
  EXPECT_EQ(identity["version"], "6.0.0.0");
  EXPECT_EQ(identity["processorArchitecture"], "amd64");
  EXPECT_EQ(identity["language"], "*");
  EXPECT_TRUE(std::regex_match(identity["publicKeyToken"], std::regex("[0-9a-fA-F]{16}"))) << identity["publicKeyToken"];
  EXPECT_EQ(Lower(identity["publicKeyToken"]), "6595b64144ccf1df") << "Microsoft's token for the common controls";
}

TEST_F(LibraryResources, ManifestMakesAnActivationContextWithTheCommonControls) {
  // The loader's own parser: the manifest is well-formed and its dependency resolves.
  const std::wstring path = BuiltPluginPath();
  // The zeroed fields are ones the flags don't announce; lpResourceName is read only because of
  // its flag. The source path is kept in a variable of its own, so lpSource still points at live
  // text during the call.
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path.c_str();
  request.lpResourceName = MAKEINTRESOURCEW(2);
  HANDLE context = CreateActCtxW(&request);
  // This function reports failure with INVALID_HANDLE_VALUE; a test against null would let it
  // pass.
  ASSERT_NE(context, INVALID_HANDLE_VALUE) << GetLastError();

  // Each answer carries its strings after the record, so it is asked for its size first.
  SIZE_T needed = 0;
  QueryActCtxW(0, context, nullptr, ActivationContextDetailedInformation, nullptr, 0, &needed);
  // At least the size of the record, so the memcpy below stays inside the buffer even if the first
  // call left needed at 0.
  std::vector<unsigned char> detailBuffer(std::max<SIZE_T>(needed, sizeof(ACTIVATION_CONTEXT_DETAILED_INFORMATION)));
  ASSERT_TRUE(QueryActCtxW(0, context, nullptr, ActivationContextDetailedInformation, detailBuffer.data(),
                           detailBuffer.size(), &needed))
      << GetLastError();
  ACTIVATION_CONTEXT_DETAILED_INFORMATION detail;
  std::memcpy(&detail, detailBuffer.data(), sizeof detail);
  EXPECT_EQ(detail.ulAssemblyCount, 2u) << "the library's own assembly and the common controls";

  std::vector<std::wstring> identities;
  // Assemblies are numbered from 1, so the last index equals the count: with two assemblies the
  // loop asks for 1 and 2.
  for (DWORD index = 1; index <= detail.ulAssemblyCount; ++index) {
    QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, nullptr, 0, &needed);
    std::vector<unsigned char> buffer(std::max<SIZE_T>(needed, sizeof(ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION)));
    if (!QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext, buffer.data(), buffer.size(),
                      &needed)) {
      // Noted without leaving the test, so that the remaining assemblies are still read and the
      // context is released after the loop.
      ADD_FAILURE() << "assembly " << index << ": " << GetLastError();
      continue;
    }
    const auto* assembly = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(buffer.data());
    // The pointer leads into buffer, which ends with this round, so the text is copied. An
    // assembly without an identity is kept as an empty string.
    identities.push_back(assembly->lpAssemblyEncodedAssemblyIdentity ? assembly->lpAssemblyEncodedAssemblyIdentity : L"");
  }
  ReleaseActCtx(context);

  bool commonControls = false;
  for (const std::wstring& identity : identities) {
    commonControls |= Lower(testhost::Utf8(identity)).find("microsoft.windows.common-controls") != std::string::npos;
  }
  EXPECT_TRUE(commonControls);
}

// ---------------------------------------------------------------------------------------------
// A real reload: the library is unloaded at "Unload", mapped again elsewhere, and the kept
// object must work through the new image and the basic suite each message brings.

struct ImageRange {
  uintptr_t base = 0;
  size_t size = 0;
  // The end is exclusive: a base of 0x1000 with size 0x200 contains 0x11FF and not 0x1200.
  // Comparing with base first keeps the subtraction from wrapping.
  bool Contains(const void* address) const {
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= base && at - base < size;
  }
  bool Overlaps(const ImageRange& other) const { return base < other.base + other.size && other.base < base + size; }
};

// A module handle is the address where the image is mapped, and its headers lie there in memory.
// SizeOfImage covers the whole mapping, not the size of the file.
ImageRange RangeOf(HMODULE module) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
  return {reinterpret_cast<uintptr_t>(module), nt->OptionalHeader.SizeOfImage};
}

// The object's table of virtual operations.
const void* TableOf(const Plugin* object) {
  // Compilers for Windows put the pointer to the table at the start of a polymorphic object like
  // this one. Only the object's own bytes are read, so this works even while the library that made
  // the object is gone.
  const void* table = nullptr;
  std::memcpy(&table, static_cast<const void*>(object), sizeof table);
  return table;
}

// Keeps an address range reserved, inaccessible, so the loader cannot put anything there.
class ReservedRange {
 public:
  // Asks for this very address. If any part of the range is in use, VirtualAlloc gives null and
  // Base() returns 0, so the caller has to compare Base() with the address it wanted.
  explicit ReservedRange(const ImageRange& range)
      : base_(VirtualAlloc(reinterpret_cast<void*>(range.base), range.size, MEM_RESERVE, PAGE_NOACCESS)) {}
  ~ReservedRange() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  // A copy would release the same range a second time.
  ReservedRange(const ReservedRange&) = delete;
  ReservedRange& operator=(const ReservedRange&) = delete;
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }

 private:
  void* base_;
};

struct Message {
  const char* caller;
  const char* selector;
};

// Messages a host may send while the plug-in is unloaded; none may reach the object.
const Message kWhileUnloaded[] = {
    {"AI Menu", "AI Go"},        {"AI Menu", "AI Update"}, {"SP Interface", "About"},
    {"AI Notifier", "AI Notify"}, {"SP Access", "Unload"},
};

// host_ is built with the entry of library_, so library_ has to be declared before it. On the way
// out the order is reversed: the reserved range goes first, then the host, and the library last.
class LibraryReload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a program folder the command starts nothing.
    destination_.Delete();
    ASSERT_TRUE(library_.Loaded());
    host_.saveWritesFile = false;
    host_.textCount = 0;
  }

  void TearDown() override {
    // Whatever failed, the object is shut down while a library is mapped to run it.
    if (host_.globals != nullptr && library_.Loaded()) {
      // A test that failed between mapping the library again and setting its entry would leave the
      // host with an address in the old image.
      host_.SetEntry(library_.Entry());
      host_.Shutdown();
    }
  }

  // Each message must be answered with 0 and without a call into the host's suites. The trace is
  // cleared first, so that calls made earlier don't count; when names the phase in a failure.
  void ExpectUnloadedAnswers(const char* when) {
    host_.ClearTrace();
    for (const Message& message : kWhileUnloaded) {
      EXPECT_EQ(host_.Send(message.caller, message.selector), 0) << message.caller << "/" << message.selector << " " << when;
    }
    EXPECT_THAT(host_.calls, IsEmpty()) << when;
  }

  testhost::ScopedRegistryValue destination_;
  testhost::LoadedPlugin library_;
  testhost::FakeHost host_{library_.Entry()};
  // Empty at first, because the range to block is known only once the library has been mapped and
  // is free only after it was unloaded.
  std::optional<ReservedRange> reserved_;
};

TEST_F(LibraryReload, KeptObjectRunsFromTheLibraryMappedElsewhere) {
  ASSERT_EQ(host_.Startup(), 0);
  Plugin* const object = static_cast<Plugin*>(host_.globals);
  ASSERT_NE(object, nullptr);
  const ImageRange oldImage = RangeOf(library_.Module());
  EXPECT_TRUE(oldImage.Contains(TableOf(object)));

  host_.ClearTrace();
  ASSERT_EQ(host_.Send("SP Access", "Unload"), 0);
  EXPECT_EQ(host_.TotalHeld(), 0);
  EXPECT_EQ(host_.unbalancedReleases, 0);
  EXPECT_EQ(host_.globals, object);
  ExpectUnloadedAnswers("with the library still mapped");

  library_.Unload();
  ASSERT_EQ(GetModuleHandleW(BuiltPluginPath().c_str()), nullptr) << "the library is still mapped";
  reserved_.emplace(oldImage);
  ASSERT_EQ(reserved_->Base(), oldImage.base) << "cannot reserve the old image's range: " << GetLastError();
  ASSERT_TRUE(library_.Load());
  const ImageRange newImage = RangeOf(library_.Module());
  ASSERT_NE(newImage.base, oldImage.base);
  ASSERT_FALSE(newImage.Overlaps(oldImage));
  host_.SetEntry(library_.Entry());
  // The new image's globals start empty; a host may hand another basic suite from now on.
  host_.CarryBasic(Basic::kSecond);
  EXPECT_TRUE(oldImage.Contains(TableOf(object))) << "until the reload the object still points at the old image";
  ExpectUnloadedAnswers("with the library mapped again");

  host_.ClearTrace();
  ASSERT_EQ(host_.Send("SP Access", "Reload"), 0);
  EXPECT_EQ(host_.globals, object) << "the same object at the same address";
  EXPECT_TRUE(newImage.Contains(TableOf(object)));
  EXPECT_THAT(host_.TraceLines(), ElementsAreArray(expect::Acquisitions(Basic::kSecond)))
      << "the suites are acquired anew, through the reload's basic suite";
  for (const auto& suite : expect::AllSuites()) EXPECT_EQ(host_.held[suite.first], 1) << suite.first;
  EXPECT_EQ(object->pluginRef, host_.pluginRef);
  char name[sizeof object->pluginName] = "Kelvora";
  EXPECT_EQ(std::memcmp(object->pluginName, name, sizeof name), 0);

  // The object's own operations, reached through the rebound table and the new suite globals,
  // with the first basic suite again.
  host_.CarryBasic(Basic::kFirst);
  host_.ClearTrace();
  EXPECT_EQ(host_.Send("AI Menu", "AI Update"), 0);
  EXPECT_THAT(host_.calls, IsEmpty());
  EXPECT_EQ(host_.Go(), 0);
  ASSERT_FALSE(host_.calls.empty());
  EXPECT_EQ(host_.calls.front().Line(), "\"AI Action Manager Suite\" #31 (out=0x0)");
  EXPECT_THAT(host_.ActionsPlayed(), ElementsAre("adobe_selectAll", "adobe_saveDocumentAs"));
  EXPECT_THAT(expect::BasicSuiteLines(host_),
              ElementsAre(expect::Acquire("AI Matching Art Suite", 7), expect::Release("AI Matching Art Suite", 7)));
  EXPECT_EQ(host_.unexpectedCalls, 0);
  EXPECT_EQ(host_.globals, object);

  host_.ClearTrace();
  ASSERT_EQ(host_.Shutdown(), 0);
  EXPECT_THAT(host_.TraceLines(), ElementsAreArray(expect::Releases())) << "through the shutdown's basic suite";
  EXPECT_EQ(host_.globals, nullptr);
  EXPECT_EQ(host_.TotalHeld(), 0);
  EXPECT_EQ(host_.unbalancedReleases, 0);
}

}  // namespace
