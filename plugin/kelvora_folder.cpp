#include <cstring>
#include <string>

#include "kelvora_plugin.h"

char kelvoraFolderBuffer[kKelvoraFolderBufferSize];

bool KelvoraPlugin::ReadRegistryString(HKEY root, const char* subkeyName, const char* valueName, char* destination) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, subkeyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;

  DWORD size = 0;
  bool read = RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
  if (read) {
    // A larger value must fail here rather than be written past the destination.
    if (size > kKelvoraFolderBufferSize) size = kKelvoraFolderBufferSize;
    read = RegQueryValueExA(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(destination), &size) ==
           ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return read;
}

wxString KelvoraPlugin::GetKelvoraFolder() {
  std::memset(kelvoraFolderBuffer, 0, sizeof kelvoraFolderBuffer);
  if (!ReadRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\DRAVENHOLT\\Kelvora", "Destination", kelvoraFolderBuffer)) {
    return wxString();
  }
  // Data that fill the whole buffer have no end inside it.
  const void* end = std::memchr(kelvoraFolderBuffer, 0, sizeof kelvoraFolderBuffer);
  if (end == nullptr) return wxString();

  // Each byte is the character of the same code, whatever the code page.
  const size_t length = static_cast<const char*>(end) - kelvoraFolderBuffer;
  std::wstring wide(length, L'\0');
  for (size_t i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(kelvoraFolderBuffer[i]);
  return wxString(wide);
}
