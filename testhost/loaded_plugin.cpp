/*
 * Maps a plug-in DLL, looks up its PluginMain export and frees the library on Unload or
 * destruction.
 */
#include "loaded_plugin.h"

namespace testhost {

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring BuiltPluginPath() { return ProgramFolder() + L"\\Kelvora.aip"; }

LoadedPlugin::LoadedPlugin(const std::wstring& path) : path_(path) { Load(); }

LoadedPlugin::~LoadedPlugin() { Unload(); }

bool LoadedPlugin::Load() {
  if (module_ != nullptr) return true;
  module_ = LoadLibraryW(path_.c_str());
  if (module_ == nullptr) return false;
  entry_ = reinterpret_cast<PluginMainProc>(reinterpret_cast<void*>(GetProcAddress(module_, "PluginMain")));
  // A library without the export stays mapped, so Loaded() is then true while Entry() is null.
  return entry_ != nullptr;
}

void LoadedPlugin::Unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  // Cleared so that a later Load maps the library again.
  module_ = nullptr;
  entry_ = nullptr;
}

}  // namespace testhost
