#pragma once

#include <cstdint>

#include "host_abi.h"

// One entry of a list of suites to acquire. The list ends with an entry whose name is NULL; a
// terminator whose version is 'OPTS' is followed by a list of optional suites.
struct ImportSuite {
  const char* name;
  int32_t version;
  void* global;  // address of the pointer that receives the suite's table
};

constexpr int32_t kOptionalSuitesFollow = static_cast<int32_t>(HOST_FOURCC('O', 'P', 'T', 'S'));

// The framework's own list, acquired before the plug-in's.
extern const ImportSuite RequiredSuiteList[];
// The plug-in's list; the plug-in defines it.
extern const ImportSuite ImportedSuiteList[];

// The basic suite of the message being handled, copied at every message.
extern const HostBasicSuite* sHostBasic;

// The framework's suite globals.
extern const HostAccessSuite* accessSuite;
extern const HostPluginsSuite* pluginsSuite;
extern const HostNotifierSuite* notifierSuite;
extern const void* contextSuite;
extern const void* userSuite;
extern const void* filePathSuite;
extern const void* foldersSuite;

// The plug-in's suite globals, one for each entry of ImportedSuiteList.
extern const void* blocksSuite;
extern const HostMenuSuite* menuSuite;
extern const HostUnicodeStringSuite* unicodeStringSuite;
extern const HostActionManagerSuite* actionManagerSuite;
extern const HostUndoSuite* undoSuite;

// Acquires both lists in order; on the first failure releases what it took, in list order,
// and sets those globals back to NULL. Keeps no pointer of its own, so it survives the library
// being mapped elsewhere between an unload and a reload.
class SuiteSet {
 public:
  HostResult Acquire(const HostBasicSuite* basic);
  void Release(const HostBasicSuite* basic);
};
