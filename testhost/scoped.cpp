#include "scoped.h"

#include <shlobj.h>

#include <initializer_list>
#include <stdexcept>

namespace testhost {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  // The first call only measures. Because the length is passed explicitly, the size includes no
  // terminator and fits the string exactly.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  std::string narrow;
  // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
  for (wchar_t c : wide) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  return narrow;
}

namespace {

std::optional<std::pair<DWORD, std::vector<BYTE>>> ReadValue(HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data(size);
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return std::make_pair(type, data);
}

constexpr const wchar_t* kUserShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::optional<RawValue> ReadRaw(const wchar_t* subkey, const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  // Stays empty when the value is absent, which WriteRaw later takes as an order to delete it.
  std::optional<RawValue> result;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      data.resize(size);
      result.emplace(type, std::move(data));
    }
  }
  RegCloseKey(key);
  return result;
}

// Writes the value back as it was, its type included: the prefix keeps "User Shell Folders"
// as REG_EXPAND_SZ, and Wine copies whatever stands there into "Shell Folders".
void WriteRaw(const wchar_t* subkey, const wchar_t* name, const std::optional<RawValue>& value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open the shell folders key");
  }
  if (value) {
    RegSetValueExW(key, name, 0, value->first, value->second.data(), static_cast<DWORD>(value->second.size()));
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

RawValue WideString(const std::wstring& text) {
  const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
  // The extra unit is the terminating zero that REG_SZ data should contain: a two-letter text
  // gives 3 units, or 6 bytes.
  return {REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

}  // namespace

ScopedRegistryValue::ScopedRegistryValue(const char* subkey, const char* value) : subkey_(subkey), value_(value) {
  // The topmost missing key above the value goes again afterwards, not only the value's own.
  for (size_t cut = subkey_.find('\\'); ; cut = subkey_.find('\\', cut + 1)) {
    const std::string prefix = subkey_.substr(0, cut);
    HKEY probe;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, prefix.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS) {
      createdRoot_ = prefix;
      break;
    }
    RegCloseKey(probe);
    if (cut == std::string::npos) break;
  }
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    keyExisted_ = true;
    old_ = ReadValue(key, value_.c_str());
    RegCloseKey(key);
  }
}

ScopedRegistryValue::~ScopedRegistryValue() {
  // The key was absent at the start, so the whole key goes, along with values written by others in
  // the meantime. Removing createdRoot_ then takes the parents that were missing too.
  if (!keyExisted_) {
    DeleteKey();
    if (!createdRoot_.empty()) {
      RegDeleteTreeA(HKEY_CURRENT_USER, createdRoot_.c_str());
      RegDeleteKeyA(HKEY_CURRENT_USER, createdRoot_.c_str());
    }
    return;
  }
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  // An old value returns with its original type and bytes; a key that existed without the value
  // loses only the value.
  if (old_) {
    RegSetValueExA(key, value_.c_str(), 0, old_->first, old_->second.data(), static_cast<DWORD>(old_->second.size()));
  } else {
    RegDeleteValueA(key, value_.c_str());
  }
  RegCloseKey(key);
}

void ScopedRegistryValue::Set(DWORD type, const void* data, DWORD size) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot create the Kelvora key");
  }
  const LONG result = RegSetValueExA(key, value_.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  // Closed before the result is checked, so the throw does not leak the handle.
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) throw std::runtime_error("cannot set the registry value");
}

void ScopedRegistryValue::Delete() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, subkey_.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, value_.c_str());
  RegCloseKey(key);
}

void ScopedRegistryValue::DeleteKey() {
  RegDeleteTreeA(HKEY_CURRENT_USER, subkey_.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, subkey_.c_str());
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  // An unset or empty variable leaves old_ empty, and the destructor then removes the variable.
  if (length > 0 && length < 4096) old_ = std::wstring(buffer, length);
  SetEnvironmentVariableW(name, value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

// The initialisers read both old values before the body overwrites them.
ScopedRoamingFolder::ScopedRoamingFolder(const std::wstring& folder)
    : oldUser_(ReadRaw(kUserShellFolders, L"AppData")), oldShell_(ReadRaw(kShellFolders, L"AppData")) {
  WriteRaw(kUserShellFolders, L"AppData", WideString(folder));
  WriteRaw(kShellFolders, L"AppData", WideString(folder));
}

ScopedRoamingFolder::~ScopedRoamingFolder() {
  WriteRaw(kUserShellFolders, L"AppData", oldUser_);
  WriteRaw(kShellFolders, L"AppData", oldShell_);
}

TempFolder::TempFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW ends its result with a backslash, so the name follows directly. The process id
  // separates parallel runs, but two live objects with the same name in one process would share a
  // folder, and the second would empty it.
  path_ = std::wstring(temp, length) + name + L"-" + std::to_wstring(GetCurrentProcessId());
  // Clears leftovers of an earlier folder with the same name, so the new one starts empty.
  RemoveTree(path_);
  MakeFolders(path_);
}

TempFolder::~TempFolder() { RemoveTree(path_); }

namespace {
constexpr const wchar_t* kPrivateUserParent = L"Software\\Kelvora unit tests";
}  // namespace

PrivateUserState::PrivateUserState()
    : path_(std::wstring(kPrivateUserParent) + L"\\" + std::to_wstring(GetCurrentProcessId())),
      roaming_(L"kvunit-roaming") {
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_, nullptr) !=
      ERROR_SUCCESS) {
    root_ = nullptr;
    return;
  }
  for (const wchar_t* folders : {kUserShellFolders, kShellFolders}) {
    RegSetKeyValueW(root_, folders, L"AppData", REG_SZ, roaming_.Path().c_str(),
                    static_cast<DWORD>((roaming_.Path().size() + 1) * sizeof(wchar_t)));
  }
  overridden_ = RegOverridePredefKey(HKEY_CURRENT_USER, root_) == ERROR_SUCCESS;
}

PrivateUserState::~PrivateUserState() {
  if (overridden_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  if (root_ != nullptr) RegCloseKey(root_);
  RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path_.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, kPrivateUserParent);  // fails while another test process has its own
}

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Following these two entries would recurse into the same folder or climb to its parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses read-only files, so the attributes are reset first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    // Closed before RemoveDirectoryW, since an open search handle can keep the folder from going
    // away.
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

bool MakeFolders(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // An existing folder counts as success, an existing file at that path as failure.
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const size_t cut = path.find_last_of(L"\\/");
  // Stops at the drive: C:\a has its cut at 2 and is created directly, while C:\a\b has it at 4
  // and makes C:\a first. A parent that fails shows up as a failure of the final create.
  if (cut != std::wstring::npos && cut > 2) MakeFolders(path.substr(0, cut));
  return CreateDirectoryW(path.c_str(), nullptr) != 0;
}

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadFileText(const std::wstring& path) {
  // Sharing all three ways allows reading a file that another process still has open for writing.
  // A missing file and an empty one both return an empty string.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
  CloseHandle(file);
  return text;
}

bool WriteFileText(const std::wstring& path, const std::string& text) {
  // Replaces existing contents, and shares the file with nobody until it is closed.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  return ok;
}

std::wstring RoamingFolder() {
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return std::wstring();
  return path;
}

}  // namespace testhost
