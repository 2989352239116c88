// Kelvora.aip loaded the way a host loads it, driven only through its exported PluginMain.
#pragma once

#include <windows.h>

#include <string>

#include "host_abi.h"

namespace testhost {

// The folder that holds the running test program (Kelvora.aip is built beside it).
std::wstring ProgramFolder();
std::wstring BuiltPluginPath();

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::wstring& path = BuiltPluginPath());
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  HMODULE Module() const { return module_; }
  PluginMainProc Entry() const { return entry_; }
  // Unloads the library; Load maps it again, wherever the loader puts it.
  void Unload();
  bool Load();

 private:
  std::wstring path_;
  HMODULE module_ = nullptr;
  PluginMainProc entry_ = nullptr;
};

}  // namespace testhost
