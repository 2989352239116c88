// The least a plug-in can be: an entry point that answers every message with 0. Built with the
// same toolchain and options as Kelvora.aip, without wxWidgets, as the benchmark's baseline.
#include <cstdint>

extern "C" __declspec(dllexport) int32_t PluginMain(const char*, const char*, void*) { return 0; }
