// The Kelvora program folder from the user's registry: each stored value and what the lookup
// makes of it, with the registry calls themselves watched through this program's import table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kelvora_plugin.h"
#include "scoped.h"

using testhost::ScopedRegistryValue;
using ::testing::ElementsAre;

namespace {

// --- The registry calls as the library makes them. The plug-in's code is linked into this
// program, so its calls go through this program's import table, where they are replaced.

struct RegistryCall {
  std::string what;  // "open", "size", "data", "close"
  HKEY key;
  DWORD size;        // the size passed in (data) or handed back (size)
  const BYTE* data;
  LONG result;
};

// Filled only by the three hooks below while gWatching is on, in the order the calls are made.
std::vector<RegistryCall> gCalls;
// The hooks stay in place for the rest of the process once installed, so this flag keeps the
// test's own registry work out of gCalls.
bool gWatching = false;
// Run at the close, while the key is still open; the library's later work sees what it did.
void (*gAtClose)() = nullptr;

// ReplaceImport fills each of these before it changes the import slot, so a hook has a real
// function to forward to from its first call.
decltype(&RegOpenKeyExA) gRealOpen;
decltype(&RegQueryValueExA) gRealQuery;
decltype(&RegCloseKey) gRealClose;

LONG WINAPI WatchedOpen(HKEY root, LPCSTR subkey, DWORD options, REGSAM access, PHKEY key) {
  const LONG result = gRealOpen(root, subkey, options, access, key);
  if (gWatching) {
    // Any other root, subkey, option or access right is still forwarded unchanged, but is recorded
    // under another name, which makes the comparisons of call names fail.
    const bool expected = root == HKEY_CURRENT_USER && subkey != nullptr && std::strcmp(subkey, testhost::kKelvoraKey) == 0 &&
                          options == 0 && access == KEY_READ;
    // The key is read only after a successful open; a failed one is recorded with a null key and
    // its error code.
    gCalls.push_back({expected ? "open" : "open with other arguments", result == 0 ? *key : nullptr, 0, nullptr, result});
  }
  return result;
}

LONG WINAPI WatchedQuery(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  // Taken before the real call, which overwrites *size with the size of the stored value.
  const DWORD sizeIn = size != nullptr ? *size : 0;
  const LONG result = gRealQuery(key, name, reserved, type, data, size);
  if (gWatching) {
    const bool expected = name != nullptr && std::strcmp(name, testhost::kKelvoraValue) == 0 && reserved == nullptr && type == nullptr &&
                          size != nullptr;
    const std::string what = !expected ? "query with other arguments" : data == nullptr ? "size" : "data";
    // A size query records what the registry handed back, a data query what the caller offered.
    // For 4001 stored bytes the first gives 4001, while the second shows the limit the library
    // passed in.
    gCalls.push_back({what, key, data == nullptr && size != nullptr ? *size : sizeIn, data, result});
  }
  return result;
}

LONG WINAPI WatchedClose(HKEY key) {
  if (gWatching) {
    // Recorded ahead of the real close, so the 0 here is a fixed entry and not the outcome of
    // RegCloseKey.
    gCalls.push_back({"close", key, 0, nullptr, 0});
    if (gAtClose != nullptr) gAtClose();
  }
  return gRealClose(key);
}

// Points this program's import of dll!name at hook; the old target comes back in *real.
bool ReplaceImport(const char* dll, const char* name, void* hook, void** real) {
  // The module handle of the running program is its load address; the offsets in its headers and
  // import table are relative to it.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); module->Name != 0;
       ++module) {
    // DLL names are compared without regard to case, since the import table may spell them
    // differently from the caller.
    if (_stricmp(reinterpret_cast<const char*>(base + module->Name), dll) != 0) continue;
    // Two parallel tables: the loader overwrites FirstThunk with function addresses, so the names
    // must be read from OriginalFirstThunk, and both pointers advance together to stay on the same
    // import.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name entry to follow.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD old = 0;
      // The import table may lie in a read-only page, so the slot is made writable for the change
      // and gets its former protection back afterwards.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
      *real = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

bool WatchRegistry() {
  // The static runs the replacement once per process. A second run would save the hooks themselves
  // as the real functions, and each hook would then call itself without end. A failure is
  // remembered too, so every later SetUp fails as well.
  static const bool installed =
      ReplaceImport("advapi32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(&WatchedOpen),
                    reinterpret_cast<void**>(&gRealOpen)) &&
      ReplaceImport("advapi32.dll", "RegQueryValueExA", reinterpret_cast<void*>(&WatchedQuery),
                    reinterpret_cast<void**>(&gRealQuery)) &&
      ReplaceImport("advapi32.dll", "RegCloseKey", reinterpret_cast<void*>(&WatchedClose),
                    reinterpret_cast<void**>(&gRealClose));
  return installed;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const RegistryCall& call : gCalls) names.push_back(call.what);
  return names;
}

// Checks that every call after the open used the key it opened, and that the close is last.
void ExpectOneKeyClosedLast() {
  // A failed ASSERT leaves only this helper, not the test that called it; here it keeps front()
  // and back() from being used on an empty list.
  ASSERT_FALSE(gCalls.empty());
  ASSERT_EQ(gCalls.front().what, "open");
  ASSERT_EQ(gCalls.front().result, 0);
  for (const RegistryCall& call : gCalls) EXPECT_EQ(call.key, gCalls.front().key) << call.what;
  EXPECT_EQ(gCalls.back().what, "close");
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test judges an empty record
    // as if the hooks were there.
    ASSERT_TRUE(WatchRegistry()) << "the registry imports of this program were not found";
    gCalls.clear();
    gAtClose = nullptr;
  }
  void TearDown() override {
    // The members are destroyed after TearDown, and whatever registry calls that brings must be
    // neither recorded nor run gAtClose.
    gWatching = false;
    gAtClose = nullptr;
  }

  // Starts a new record each time, so after several lookups gCalls describes the last one only.
  std::wstring Lookup() {
    gCalls.clear();
    gWatching = true;
    const wxString folder = plugin_.GetKelvoraFolder();
    gWatching = false;
    return folder.ToStdWstring();
  }

  ScopedRegistryValue value_;
  KelvoraPlugin plugin_{nullptr};
};

// --- What each stored value gives.

enum class Stored { kNoKey, kNoValue, kValue };

// type and data count only for kValue; the other two states store nothing from them.
struct StoredValue {
  const char* name;
  Stored stored;
  DWORD type;
  std::string data;  // the bytes as stored
  std::wstring expected;
};

void PrintTo(const StoredValue& value, std::ostream* out) { *out << value.name; }

std::string Bytes(size_t count, char byte) { return std::string(count, byte); }

std::string HighBytes() {
  std::string bytes;
  // The counter is an int because a byte-sized one could never pass 0xFF to end the loop. It
  // yields 128 bytes, matching the 128 characters of HighCharacters one for one.
  for (int byte = 0x80; byte <= 0xFF; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

std::wstring HighCharacters() {
  std::wstring characters;
  for (wchar_t c = 0x80; c <= 0xFF; ++c) characters += c;
  return characters;
}

// Built by count, since a "\0" literal would turn into an empty string. It must stand before the
// tables, which use it while they are initialized in order of definition.
const std::string kZero(1, '\0');

// The sizes close in on 512 bytes: 3 + 508 characters and a zero make exactly 512 and are returned
// whole, 512 characters and a zero make 513 and give nothing. 512 bytes with no zero also give
// nothing. The number 65 is stored as 41 00 00 00, so the text ends after its first byte.
const StoredValue kValues[] = {
    {"NoKey", Stored::kNoKey, 0, "", L""},
    {"KeyWithoutTheValue", Stored::kNoValue, 0, "", L""},
    {"FolderKeepsItsTrailingBackslash", Stored::kValue, REG_SZ, "C:\\Program Files\\Kelvora 2\\" + kZero,
     L"C:\\Program Files\\Kelvora 2\\"},
    {"BlanksAndQuotesUntouched", Stored::kValue, REG_SZ, " \"D:\\kv\" " + kZero, L" \"D:\\kv\" "},
    {"EmptyString", Stored::kValue, REG_SZ, kZero, L""},
    {"Text511BytesWhole", Stored::kValue, REG_SZ, "C:\\" + Bytes(508, 'k') + kZero,
     L"C:\\" + std::wstring(508, L'k')},
    // Stored as bytes, so that no code page stands between them and the lookup.
    {"HighBytesBecomeTheSameCodes", Stored::kValue, REG_BINARY, HighBytes() + kZero, HighCharacters()},
    {"ExpandableStringIsNotExpanded", Stored::kValue, REG_EXPAND_SZ, "%KVTEST_ROOT%\\Kelvora" + kZero,
     L"%KVTEST_ROOT%\\Kelvora"},
    {"MultiStringGivesItsFirst", Stored::kValue, REG_MULTI_SZ, "C:\\first" + kZero + "C:\\second" + kZero + kZero,
     L"C:\\first"},
    {"Number65IsTheLetterA", Stored::kValue, REG_DWORD, std::string("\x41\0\0\0", 4), L"A"},
    {"Text512BytesDoesNotFit", Stored::kValue, REG_SZ, Bytes(512, 'k') + kZero, L""},
    {"FarTooLong", Stored::kValue, REG_SZ, Bytes(4000, 'k') + kZero, L""},
    {"Exactly512BytesWithoutAZero", Stored::kValue, REG_BINARY, Bytes(512, 'k'), L""},
};

class RegistryLookup : public RegistryFixture, public ::testing::WithParamInterface<StoredValue> {};

TEST_P(RegistryLookup, GivesTheTextUpToItsFirstZeroByteOrNothingAndClosesWhatItOpened) {
  const StoredValue& stored = GetParam();
  // The variable has to exist: an undefined one is left as it stands by expansion, and the case
  // could not tell expanded text from untouched text.
  testhost::ScopedEnvironment root(L"KVTEST_ROOT", L"C:\\expanded");
  switch (stored.stored) {
    case Stored::kNoKey:
      value_.DeleteKey();
      break;
    case Stored::kNoValue:
      value_.SetString("C:\\soon gone");
      value_.Delete();
      break;
    case Stored::kValue:
      value_.Set(stored.type, stored.data.data(), static_cast<DWORD>(stored.data.size()));
      break;
  }

  EXPECT_EQ(testhost::Utf8(Lookup()), testhost::Utf8(stored.expected));

  if (stored.stored == Stored::kNoKey) {
    // Fatal on a mismatch, because the next line indexes the record.
    ASSERT_THAT(CallNames(), ElementsAre("open"));
    EXPECT_NE(gCalls[0].result, 0);
    return;  // nothing to close
  }
  ExpectOneKeyClosedLast();
  if (stored.stored == Stored::kNoValue) {
    // Without the value the size query fails, and the lookup must go straight to the close with no
    // data query.
    EXPECT_THAT(CallNames(), ElementsAre("open", "size", "close"));
    return;
  }
  // The data query is expected even for values that are too long; what protects the buffer is the
  // size passed with it, checked below.
  ASSERT_THAT(CallNames(), ElementsAre("open", "size", "data", "close"));
  EXPECT_EQ(gCalls[2].data, reinterpret_cast<const BYTE*>(kelvoraFolderBuffer));
  EXPECT_LE(gCalls[2].size, kKelvoraFolderBufferSize) << "the registry may never write past the buffer";
}

INSTANTIATE_TEST_SUITE_P(StoredValues, RegistryLookup, ::testing::ValuesIn(kValues),
                         [](const ::testing::TestParamInfo<StoredValue>& info) { return std::string(info.param.name); });

TEST_F(RegistryFixture, TheKeyIsClosedBeforeTheTextIsConverted) {
  value_.SetString("C:\\Kelvora");
  // Whatever the buffer holds once the key is closed is what the conversion must see.
  gAtClose = [] { kelvoraFolderBuffer[0] = 'Q'; };
  // The hook changes the first byte after the data query, so a conversion done before the close
  // would still give "C:\Kelvora".
  EXPECT_EQ(Lookup(), L"Q:\\Kelvora");
  EXPECT_THAT(CallNames(), ElementsAre("open", "size", "data", "close"));
}

TEST_F(RegistryFixture, EveryLookupReadsAfreshIntoAClearedBuffer) {
  value_.SetString("C:\\Program Files\\Kelvora");
  EXPECT_EQ(Lookup(), L"C:\\Program Files\\Kelvora");

  // Two bytes without a zero: what follows them must not be the earlier folder's rest.
  value_.Set(REG_BINARY, "D:", 2);
  // Without clearing, the two new bytes would run on into the old text and give "D:\Program
  // Files\Kelvora".
  EXPECT_EQ(Lookup(), L"D:");

  value_.Delete();
  EXPECT_EQ(Lookup(), L"") << "not the folder read before";
  ExpectOneKeyClosedLast();
}

// --- The destination's edges, seen from a larger buffer around it.

struct GuardedRead {
  const char* name;
  DWORD type;
  std::string data;
  bool read;
};

void PrintTo(const GuardedRead& read, std::ostream* out) { *out << read.name; }

// Here only the byte count decides: 511 + 1 and a bare 512 are read, 512 + 1 and 513 are refused.
// The bare 512 bytes count as read although the folder lookup gives nothing for them.
const GuardedRead kGuardedReads[] = {
    {"Text511Bytes", REG_SZ, Bytes(511, 'k') + kZero, true},
    {"Binary512BytesWithoutAZero", REG_BINARY, Bytes(512, 'k'), true},
    {"Text512Bytes", REG_SZ, Bytes(512, 'k') + kZero, false},
    {"Binary513Bytes", REG_BINARY, Bytes(513, 'k'), false},
    {"Binary64KiB", REG_BINARY, Bytes(65536, 'k'), false},
};

class RegistryDestination : public RegistryFixture, public ::testing::WithParamInterface<GuardedRead> {};

TEST_P(RegistryDestination, NothingIsWrittenOutsideIts512Bytes) {
  const GuardedRead& stored = GetParam();
  value_.Set(stored.type, stored.data.data(), static_cast<DWORD>(stored.data.size()));
  constexpr size_t kGuard = 256;
  // The fill byte differs from both 'k' and zero, so stray text and stray clearing would each show
  // in the guards.
  std::vector<char> memory(kGuard + kKelvoraFolderBufferSize + kGuard, '\x5A');
  char* destination = memory.data() + kGuard;

  // This test calls the reader directly with its own destination instead of using Lookup, so it
  // resets and switches the record itself.
  gCalls.clear();
  gWatching = true;
  const bool read =
      KelvoraPlugin::ReadRegistryString(HKEY_CURRENT_USER, testhost::kKelvoraKey, testhost::kKelvoraValue, destination);
  gWatching = false;

  EXPECT_EQ(read, stored.read);
  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(memory[i], '\x5A') << "written before the destination at " << i;
    ASSERT_EQ(memory[kGuard + kKelvoraFolderBufferSize + i], '\x5A') << "written past the destination at " << i;
  }
  // On success the stored bytes must match in full, including the closing zero where there is one;
  // after a refusal the destination's content is left unjudged.
  if (read) {
    EXPECT_EQ(std::memcmp(destination, stored.data.data(), stored.data.size()), 0);
  }
  ASSERT_THAT(CallNames(), ElementsAre("open", "size", "data", "close"));
  ExpectOneKeyClosedLast();
  EXPECT_EQ(gCalls[2].data, reinterpret_cast<const BYTE*>(destination));
  EXPECT_LE(gCalls[2].size, kKelvoraFolderBufferSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegistryDestination, ::testing::ValuesIn(kGuardedReads),
                         [](const ::testing::TestParamInfo<GuardedRead>& info) { return std::string(info.param.name); });

}  // namespace
