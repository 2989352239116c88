// Scoped changes to the user's state that tests make, each put back as it was on destruction.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testhost {

std::string Utf8(const std::wstring& wide);

// A registry value's type and bytes.
using RawValue = std::pair<DWORD, std::vector<BYTE>>;
std::wstring Wide(const std::string& utf8);
// 8-bit text for the registry value: ASCII kept, anything else '?'.
std::string Narrow(const std::wstring& wide);

constexpr const char* kKelvoraKey = "SOFTWARE\\DRAVENHOLT\\Kelvora";
constexpr const char* kKelvoraValue = "Destination";

// One registry value under HKEY_CURRENT_USER: its old data, or its absence, and whether its key
// existed, come back afterwards.
class ScopedRegistryValue {
 public:
  ScopedRegistryValue(const char* subkey = kKelvoraKey, const char* value = kKelvoraValue);
  ~ScopedRegistryValue();
  ScopedRegistryValue(const ScopedRegistryValue&) = delete;
  ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

  void Set(DWORD type, const void* data, DWORD size);
  void SetString(const std::string& text) { Set(REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)); }
  void Delete();     // the value only; the key stays
  void DeleteKey();  // the key and all under it

 private:
  std::string subkey_, value_;
  bool keyExisted_ = false;
  std::string createdRoot_;
  std::optional<RawValue> old_;
};

// An environment variable of this process, inherited by the programs it starts.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value);
  ~ScopedEnvironment();

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Points the user's roaming application-data folder ("AppData" in both shell-folder keys) at
// another folder, for programs started afterwards. The folder must exist for Wine to honour it.
class ScopedRoamingFolder {
 public:
  explicit ScopedRoamingFolder(const std::wstring& folder);
  ~ScopedRoamingFolder();

 private:
  std::optional<RawValue> oldUser_, oldShell_;
};

// SHGetFolderPathW(CSIDL_APPDATA) of this process.
std::wstring RoamingFolder();

// A fresh empty folder under the temporary folder, removed with all it holds afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& name);
  ~TempFolder();
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

// HKEY_CURRENT_USER of this process only, mapped to a key of its own whose shell folders name a
// roaming folder of its own: no Kelvora registry value, so nothing is started, and no export
// file of the user's is deleted.
class PrivateUserState {
 public:
  PrivateUserState();
  ~PrivateUserState();
  PrivateUserState(const PrivateUserState&) = delete;
  PrivateUserState& operator=(const PrivateUserState&) = delete;
  bool Ok() const { return overridden_ && RoamingFolder() == roaming_.Path(); }

 private:
  std::wstring path_;
  TempFolder roaming_;
  HKEY root_ = nullptr;
  bool overridden_ = false;
};

void RemoveTree(const std::wstring& path);
// Makes the folder and every missing folder above it.
bool MakeFolders(const std::wstring& path);
bool FileExists(const std::wstring& path);
std::string ReadFileText(const std::wstring& path);
bool WriteFileText(const std::wstring& path, const std::string& text);

}  // namespace testhost
