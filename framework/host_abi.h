// The binary interface between the host and a plug-in on Windows x64: the message record, the
// suite tables and the records passed by address. C-compatible; every layout is checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HostResult;
typedef uint32_t HostKey;
typedef uint8_t HostBool;

// Four characters packed first-character-in-the-most-significant-byte.
#define HOST_FOURCC(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

#define kHostNoError ((HostResult)0)
#define kHostUnhandledMessage ((HostResult)0x214D5347) /* '!MSG' */
#define kHostOutOfMemory ((HostResult)0x214D454D)      /* '!MEM' */
#define kHostCantHappen ((HostResult)0x43414E54)       /* 'CANT' */

typedef struct HostPluginRefOpaque* HostPluginRef;
typedef struct HostMenuItemOpaque* HostMenuItem;
typedef struct HostActionParamsOpaque* HostActionParams;
typedef struct HostNotifierOpaque* HostNotifier;
typedef struct HostAccessRefOpaque* HostAccessRef;
typedef struct HostStringOpaque* HostStringRef;

typedef struct HostBasicSuite {
  // Writes the suite's table to *table on success; leaves it unwritten on failure.
  HostResult (*AcquireSuite)(const char* name, int32_t version, const void** table);
  // Matches one successful AcquireSuite with the same name and version.
  HostResult (*ReleaseSuite)(const char* name, int32_t version);
} HostBasicSuite;

// The first 32 bytes of every message; some messages carry more, which the plug-in never reads.
typedef struct HostMessage {
  int32_t checkWord;  // the host's own value; ignored
  int32_t fill;
  HostPluginRef pluginRef;
  void* globals;  // the plug-in's; the host hands back whatever was left here (NULL at first)
  const HostBasicSuite* basic;
} HostMessage;

// The plug-in's MenuItemData as the host reads it: the item text is the string wrapper itself,
// which holds exactly one host string reference.
typedef struct HostMenuItemData {
  const char* groupName;
  HostStringRef itemText;
} HostMenuItemData;

typedef struct MatchRecord {
  int16_t type;
  // two fill bytes, never set
  int32_t whichAttr;
  int32_t attr;
} MatchRecord;

typedef struct HostMenuSuite {
  // The item handle is written on success; on failure it may be left unwritten.
  HostResult (*AddMenuItem)(HostPluginRef plugin, const char* key, const HostMenuItemData* data, int32_t options,
                            HostMenuItem* item);
  void* reserved1_26[26];
  // Accepts any handle, NULL included.
  HostResult (*SetItemCmd)(HostMenuItem item, char commandKey, int32_t modifiers);
} HostMenuSuite;

typedef struct HostUnicodeStringSuite {
  // Makes a new string from exactly `length` bytes; no terminator is counted.
  HostResult (*Initialize)(HostStringRef* str, const char* text, int32_t length, int32_t encoding);
  void* reserved1_2[2];
  // Disposes of *str and sets it to NULL.
  HostResult (*Dispose)(HostStringRef* str);
  void* reserved4_5[2];
  // *dest gets a copy of *src: a new string when *dest is NULL, else its content is replaced.
  HostResult (*Copy)(HostStringRef* dest, const HostStringRef* src);
} HostUnicodeStringSuite;

typedef struct HostActionManagerSuite {
  void* reserved0_24[25];
  HostResult (*PlayActionEvent)(const char* actionName, int32_t dialogMode, HostActionParams params);
  void* reserved26_30[5];
  // The block belongs to the host, which frees it.
  HostResult (*NewActionParamValue)(HostActionParams* params);
  void* reserved32_37[6];
  HostResult (*AVPSetInteger)(HostActionParams params, HostKey key, int32_t value);
  void* reserved39_43[5];
  HostResult (*AVPSetString)(HostActionParams params, HostKey key, const char* text);
  void* reserved45[1];
  HostResult (*AVPSetBoolean)(HostActionParams params, HostKey key, HostBool value);
} HostActionManagerSuite;

typedef struct HostUndoSuite {
  void* reserved0[1];
  HostResult (*UndoChanges)(void);
} HostUndoSuite;

typedef struct HostMatchingArtSuite {
  void* reserved0[1];
  // Writes *numMatches on success; *matches, if written, is the host's and may be ignored.
  HostResult (*GetMatchingArt)(const MatchRecord* specs, int16_t count, void*** matches, int32_t* numMatches);
} HostMatchingArtSuite;

typedef struct HostPluginsSuite {
  void* reserved0_22[23];
  HostResult (*SetPluginName)(HostPluginRef plugin, const char* name);
} HostPluginsSuite;

typedef struct HostNotifierSuite {
  // The handle is written only through a non-NULL out-parameter.
  HostResult (*AddNotifier)(HostPluginRef plugin, const char* name, const char* type, HostNotifier* notifier);
} HostNotifierSuite;

typedef struct HostAccessSuite {
  // A hold that keeps the plug-in loaded; the reference may be kept for ever.
  HostResult (*AcquirePlugin)(HostPluginRef plugin, HostAccessRef* access);
} HostAccessSuite;

typedef HostResult (*PluginMainProc)(const char* caller, const char* selector, void* message);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(void*) == 8, "Windows x64 only");
static_assert(offsetof(HostMessage, checkWord) == 0, "");
static_assert(offsetof(HostMessage, pluginRef) == 8, "");
static_assert(offsetof(HostMessage, globals) == 16, "");
static_assert(offsetof(HostMessage, basic) == 24, "");
static_assert(sizeof(HostMessage) == 32, "");
static_assert(offsetof(HostBasicSuite, ReleaseSuite) == 8 * 1, "");
static_assert(sizeof(HostMenuItemData) == 16 && offsetof(HostMenuItemData, itemText) == 8, "");
static_assert(sizeof(MatchRecord) == 12 && offsetof(MatchRecord, whichAttr) == 4 && offsetof(MatchRecord, attr) == 8, "");
static_assert(offsetof(HostMenuSuite, AddMenuItem) == 8 * 0, "");
static_assert(offsetof(HostMenuSuite, SetItemCmd) == 8 * 27, "");
static_assert(offsetof(HostUnicodeStringSuite, Initialize) == 8 * 0, "");
static_assert(offsetof(HostUnicodeStringSuite, Dispose) == 8 * 3, "");
static_assert(offsetof(HostUnicodeStringSuite, Copy) == 8 * 6, "");
static_assert(offsetof(HostActionManagerSuite, PlayActionEvent) == 8 * 25, "");
static_assert(offsetof(HostActionManagerSuite, NewActionParamValue) == 8 * 31, "");
static_assert(offsetof(HostActionManagerSuite, AVPSetInteger) == 8 * 38, "");
static_assert(offsetof(HostActionManagerSuite, AVPSetString) == 8 * 44, "");
static_assert(offsetof(HostActionManagerSuite, AVPSetBoolean) == 8 * 46, "");
static_assert(offsetof(HostUndoSuite, UndoChanges) == 8 * 1, "");
static_assert(offsetof(HostMatchingArtSuite, GetMatchingArt) == 8 * 1, "");
static_assert(offsetof(HostPluginsSuite, SetPluginName) == 8 * 23, "");
static_assert(offsetof(HostNotifierSuite, AddNotifier) == 8 * 0, "");
static_assert(offsetof(HostAccessSuite, AcquirePlugin) == 8 * 0, "");
#endif
