/*
 * Fills and clears the suite globals from the framework's list and then the plug-in's.
 * ForEachSuite does the walking for acquiring, rolling back and releasing, so all three keep the
 * same order. A global is non-null exactly while its suite is held, which is how the release
 * passes know what to give back.
 */
#include "suites.h"

#include <initializer_list>

const HostBasicSuite* sHostBasic = nullptr;

const HostAccessSuite* accessSuite = nullptr;
const HostPluginsSuite* pluginsSuite = nullptr;
const HostNotifierSuite* notifierSuite = nullptr;
const void* contextSuite = nullptr;
const void* userSuite = nullptr;
const void* filePathSuite = nullptr;
const void* foldersSuite = nullptr;

const ImportSuite RequiredSuiteList[] = {
    {"SP Access Suite", 3, &accessSuite},
    {"SP Plug-ins Suite", 4, &pluginsSuite},
    {"AI Notifier Suite", 4, &notifierSuite},
    {"AI Context Suite", 7, &contextSuite},
    {"AI User Suite", 11, &userSuite},
    {"AI File Path Suite", 4, &filePathSuite},
    {"AI Folders Suite", 5, &foldersSuite},
    {nullptr, 0, nullptr},
};

namespace {

const void** GlobalOf(const ImportSuite& entry) { return static_cast<const void**>(entry.global); }

// Calls visit(entry, optional) for each entry of both lists, in order, until it returns false.
template <typename Visit>
bool ForEachSuite(Visit visit) {
  for (const ImportSuite* list : {RequiredSuiteList, ImportedSuiteList}) {
    bool optional = false;
    const ImportSuite* entry = list;
    for (;;) {
      if (entry->name == nullptr) {
        // The first terminator with version 'OPTS' switches to the optional entries behind it; a
        // second terminator ends the list whatever its version, as does a first one with another
        // version.
        if (optional || entry->version != kOptionalSuitesFollow) break;
        optional = true;
        ++entry;
        continue;
      }
      if (!visit(*entry, optional)) return false;
      ++entry;
    }
  }
  return true;
}

}  // namespace

HostResult SuiteSet::Acquire(const HostBasicSuite* basic) {
  HostResult failure = kHostNoError;
  const ImportSuite* failed = nullptr;
  ForEachSuite([&](const ImportSuite& entry, bool optional) {
    const HostResult result = basic->AcquireSuite(entry.name, entry.version, GlobalOf(entry));
    if (result == kHostNoError) return true;
    *GlobalOf(entry) = nullptr;
    // A missing optional suite leaves its global null and the walk goes on, so code using such a
    // suite must test the pointer.
    if (optional) return true;
    failure = result;
    failed = &entry;
    return false;
  });
  if (failed == nullptr) return kHostNoError;

  ForEachSuite([&](const ImportSuite& entry, bool) {
    // Entries from the failed one onward were not acquired in this pass, so the rollback stops
    // here.
    if (&entry == failed) return false;
    if (*GlobalOf(entry) != nullptr) {
      basic->ReleaseSuite(entry.name, entry.version);
      *GlobalOf(entry) = nullptr;
    }
    return true;
  });
  return failure;
}

void SuiteSet::Release(const HostBasicSuite* basic) {
  ForEachSuite([&](const ImportSuite& entry, bool) {
    if (*GlobalOf(entry) != nullptr) {
      basic->ReleaseSuite(entry.name, entry.version);
      *GlobalOf(entry) = nullptr;
    }
    return true;
  });
}
