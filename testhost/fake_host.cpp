/*
 * Plays the host for a plug-in under test: it sends messages to the plug-in's entry point and
 * answers suite calls from fake function tables, logging them in order. Send hands the plug-in a
 * message carrying a basic suite; through that suite the plug-in acquires tables, whose entries
 * record their arguments, consult the failure knobs and then change the host's strings, blocks or
 * files. The table entries are plain functions without a context argument, so they reach their
 * state through the one current FakeHost, which must exist while the plug-in calls them. Tests
 * then read the trace, the hold counts and the counters of unexpected calls.
 */
#include "fake_host.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testhost {
namespace {

// Set by the constructor and cleared by the destructor; the table functions have no other way to
// find their host.
FakeHost* gCurrent = nullptr;

// Indexed by the value of Basic, and also used as the suite label of recorded basic calls, which
// ThroughBasicSuite compares against.
constexpr const char* kBasicNames[] = {"basic", "second basic"};
constexpr const char* kMenu = "AI Menu Suite";
constexpr const char* kStrings = "AI Unicode String Suite";
constexpr const char* kActions = "AI Action Manager Suite";
constexpr const char* kUndo = "AI Undo Suite";
constexpr const char* kMatching = "AI Matching Art Suite";
constexpr const char* kPlugins = "SP Plug-ins Suite";
constexpr const char* kNotifier = "AI Notifier Suite";
constexpr const char* kAccess = "SP Access Suite";

// Must exceed the highest position filled in below, which is 46 in the action table.
constexpr int kTableSize = 64;

FakeHost& Host() { return FakeHost::Current(); }

std::string Num(int64_t value) { return std::to_string(value); }

// A null pointer gives NULL without quotes, so the trace tells it from the text "NULL".
std::string Text(const char* text) { return text == nullptr ? "NULL" : Quote(text); }

// Entries the plug-in must never call: they log themselves, so a wrong position shows.
template <int Suite, int Entry>
HostResult Unexpected() {
  ++Host().unexpectedCalls;
  Host().Record("unexpected suite " + Num(Suite), Entry, {});
  return FourCC("CANT");
}

// Gives each position its own instantiation, so the logged suite number and entry identify the
// slot. The functions take no parameters whatever the caller passes; on Windows x64 the caller
// cleans up the arguments, so the call still returns properly.
template <int Suite, size_t... Entries>
void FillUnexpected(void** table, std::index_sequence<Entries...>) {
  ((table[Entries] = reinterpret_cast<void*>(&Unexpected<Suite, static_cast<int>(Entries)>)), ...);
}

// Answers the knob's code for a failing entry, or 0.
HostResult Answer(const char* suite, int entry, bool* writeOut) {
  HostResult code = 0;
  // There are three outcomes: success, which writes the out-parameters; failure that leaves them
  // alone; and failure that writes them all the same. The knob's flag picks between the last two,
  // so callers must test the write flag and not the result.
  if (Host().Fails(suite, entry, &code, writeOut)) return code;
  *writeOut = true;
  return 0;
}

// --- basic suites
template <Basic Table>
HostResult BasicAcquire(const char* name, int32_t version, const void** table) {
  // The signature cannot say which basic table was used, so the template argument carries it into
  // the trace.
  return Host().Acquire(name, version, table, Table);
}
template <Basic Table>
HostResult BasicRelease(const char* name, int32_t version) {
  return Host().Release(name, version, Table);
}

// --- "AI Menu Suite"
HostResult AddMenuItem(HostPluginRef plugin, const char* key, const HostMenuItemData* data, int32_t options,
                       HostMenuItem* item) {
  // Recorded before the answer is worked out, so refused calls appear in the trace too. The item
  // text is described now, while its string is still alive.
  Host().Record(kMenu, 0,
                {"plugin=" + Hex(reinterpret_cast<uintptr_t>(plugin)), Text(key),
                 "group=" + Text(data ? data->groupName : nullptr), "text=" + Host().Describe(data ? data->itemText : nullptr),
                 Num(options)});
  bool write = false;
  const HostResult result = Answer(kMenu, 0, &write);
  // Handles are plain numbers from a counter, not addresses, and must not be dereferenced.
  if (write) *item = reinterpret_cast<HostMenuItem>(Host().nextHandle++);
  return result;
}

HostResult SetItemCmd(HostMenuItem item, char commandKey, int32_t modifiers) {
  Host().Record(kMenu, 27, {"handle=" + Hex(reinterpret_cast<uintptr_t>(item)),
                            std::string("'") + commandKey + "'", Num(modifiers)});
  bool write = false;
  return Answer(kMenu, 27, &write);
}

// --- "AI Unicode String Suite"
HostResult StringInitialize(HostStringRef* str, const char* text, int32_t length, int32_t encoding) {
  // Exactly length bytes are taken, zeros included; a null text or a negative length gives an
  // empty string.
  const std::string content = text == nullptr || length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
  // The old value of *str is read for the trace, so the caller must have initialised it. A live
  // string shown here is about to be overwritten without being disposed of.
  Host().Record(kStrings, 0, {"held=" + Host().Describe(*str), Quote(content), Num(length), Num(encoding)});
  bool write = false;
  const HostResult result = Answer(kStrings, 0, &write);
  if (write) *str = Host().NewString(content);
  return result;
}

HostResult StringDispose(HostStringRef* str) {
  // Described before the erase; afterwards the same reference would only show as dead.
  Host().Record(kStrings, 3, {Host().Describe(*str)});
  auto found = Host().strings.find(*str);
  // NULL is never a key of the map, so disposing of NULL counts as unexpected, just like disposing
  // twice.
  if (found == Host().strings.end()) {
    ++Host().unexpectedCalls;  // disposing of something that is not a live string
  } else {
    Host().strings.erase(found);
  }
  *str = nullptr;
  // The knob changes only the returned code: by now the string is gone and the reference is NULL,
  // even for a call told to fail.
  bool write = false;
  return Answer(kStrings, 3, &write);
}

HostResult StringCopy(HostStringRef* dest, const HostStringRef* src) {
  Host().Record(kStrings, 6, {"dest=" + Host().Describe(*dest), "src=" + Host().Describe(*src)});
  bool write = false;
  const HostResult result = Answer(kStrings, 6, &write);
  if (!write) return result;
  // A NULL or dead source is copied as empty text.
  const auto source = Host().strings.find(*src);
  const std::string content = source == Host().strings.end() ? std::string() : source->second;
  if (*dest == nullptr) {
    *dest = Host().NewString(content);
  } else {
    // The content is replaced under the same reference, so no new string is made and one Dispose
    // still suffices.
    Host().strings[*dest] = content;
  }
  return result;
}

// --- "AI Action Manager Suite"
HostResult NewActionParamValue(HostActionParams* params) {
  Host().Record(kActions, 31, {"out=" + Hex(reinterpret_cast<uintptr_t>(*params))});
  bool write = false;
  const HostResult result = Answer(kActions, 31, &write);
  if (write) {
    *params = reinterpret_cast<HostActionParams>(Host().nextHandle++);
    // Indexing creates an empty block, which is what lets SetOnBlock and Save recognise the handle
    // later.
    Host().blocks[*params];
  }
  return result;
}

void SetOnBlock(HostActionParams params, HostKey key, const char* kind, std::string value) {
  // A value for a handle that NewActionParamValue never gave out is counted and dropped.
  auto found = Host().blocks.find(params);
  if (found == Host().blocks.end()) {
    ++Host().unexpectedCalls;
    return;
  }
  // Values are appended, not replaced, so a key set twice is kept twice, in order.
  found->second.push_back({key, kind, std::move(value)});
}

HostResult SetInteger(HostActionParams params, HostKey key, int32_t value) {
  Host().Record(kActions, 38, {Hex(reinterpret_cast<uintptr_t>(params)), KeyName(key), Num(value)});
  bool write = false;
  const HostResult result = Answer(kActions, 38, &write);
  // The value is stored whenever the write flag is set, even if the call then reports failure.
  if (write) SetOnBlock(params, key, "integer", Num(value));
  return result;
}

HostResult SetString(HostActionParams params, HostKey key, const char* text) {
  Host().Record(kActions, 44, {Hex(reinterpret_cast<uintptr_t>(params)), KeyName(key), Text(text)});
  bool write = false;
  const HostResult result = Answer(kActions, 44, &write);
  // A null text is stored as empty, although the trace line above shows it as NULL.
  if (write) SetOnBlock(params, key, "text", text == nullptr ? "" : text);
  return result;
}

HostResult SetBoolean(HostActionParams params, HostKey key, HostBool value) {
  Host().Record(kActions, 46, {Hex(reinterpret_cast<uintptr_t>(params)), KeyName(key), Num(value)});
  bool write = false;
  const HostResult result = Answer(kActions, 46, &write);
  if (write) SetOnBlock(params, key, "boolean", Num(value));
  return result;
}

// The save writes a small file at the 'name' text of its block, as the host's own would.
void Save(HostActionParams params) {
  auto block = Host().blocks.find(params);
  if (block == Host().blocks.end()) return;
  std::string path;
  for (const ParamValue& value : block->second) {
    // There is no early exit, so the last 'name' value wins when the block holds several.
    if (value.key == HOST_FOURCC('n', 'a', 'm', 'e')) path = value.value;
  }
  if (path.empty() || !Host().saveWritesFile) return;
  FILE* file = std::fopen(path.c_str(), "wb");
  // A file that cannot be opened is passed over: PlayActionEvent still returns 0, and the path is
  // missing from savedFiles.
  if (file == nullptr) return;
  std::fputs("%!PS-Adobe-3.0 written by the Kelvora test host\n", file);
  std::fclose(file);
  Host().savedFiles.push_back(path);
}

HostResult PlayActionEvent(const char* name, int32_t dialogMode, HostActionParams params) {
  Host().Record(kActions, 25, {Text(name), Num(dialogMode), Hex(reinterpret_cast<uintptr_t>(params))});
  bool write = false;
  const HostResult result = Answer(kActions, 25, &write);
  // Tests the result and not the write flag, so a save told to fail never leaves a file.
  if (result == 0 && name != nullptr && std::strcmp(name, "adobe_saveDocumentAs") == 0) Save(params);
  return result;
}

// --- "AI Undo Suite"
HostResult UndoChanges() {
  Host().Record(kUndo, 1, {});
  bool write = false;
  return Answer(kUndo, 1, &write);
}

// --- "AI Matching Art Suite"
HostResult GetMatchingArt(const MatchRecord* specs, int16_t count, void*** matches, int32_t* numMatches) {
  std::vector<uint8_t> bytes;
  // Copies 1 to 15 records, at 12 bytes each; for other counts the entry pushed below is empty, so
  // matchRecordBytes still has one entry for each call.
  if (specs != nullptr && count > 0 && count < 16) {
    const auto* raw = reinterpret_cast<const uint8_t*>(specs);
    // A raw copy, so it includes the two fill bytes at offsets 2 and 3 of each record, whose
    // values mean nothing.
    bytes.assign(raw, raw + sizeof(MatchRecord) * static_cast<size_t>(count));
  }
  Host().matchRecordBytes.push_back(bytes);
  // Shows what both outputs held before the call, so the caller must have initialised them.
  Host().Record(kMatching, 1,
                {"records=" + Num(count), "matches=" + Hex(reinterpret_cast<uintptr_t>(matches ? *matches : nullptr)),
                 "count=" + (numMatches ? Num(*numMatches) : std::string("NULL"))});
  bool write = false;
  const HostResult result = Answer(kMatching, 1, &write);
  if (write) {
    // Serves only as a non-NULL address. It has one slot whatever textCount says, so a plug-in
    // must not walk it.
    static void* hostMatches[1];
    *matches = hostMatches;
    *numMatches = Host().textCount;
  }
  return result;
}

// --- framework suites
HostResult SetPluginName(HostPluginRef plugin, const char* name) {
  Host().Record(kPlugins, 23, {"plugin=" + Hex(reinterpret_cast<uintptr_t>(plugin)), Text(name)});
  bool write = false;
  return Answer(kPlugins, 23, &write);
}

HostResult AddNotifier(HostPluginRef plugin, const char* name, const char* type, HostNotifier* notifier) {
  // The out-parameter is logged as NULL or out, not as an address, which could differ from run to
  // run.
  Host().Record(kNotifier, 0, {"plugin=" + Hex(reinterpret_cast<uintptr_t>(plugin)), Text(name), Text(type),
                               notifier == nullptr ? "NULL" : "out"});
  bool write = false;
  const HostResult result = Answer(kNotifier, 0, &write);
  if (write && notifier != nullptr) *notifier = reinterpret_cast<HostNotifier>(Host().nextHandle++);
  return result;
}

HostResult AcquirePlugin(HostPluginRef plugin, HostAccessRef* access) {
  Host().Record(kAccess, 0, {"plugin=" + Hex(reinterpret_cast<uintptr_t>(plugin)), access == nullptr ? "NULL" : "out"});
  bool write = false;
  const HostResult result = Answer(kAccess, 0, &write);
  if (write && access != nullptr) *access = reinterpret_cast<HostAccessRef>(Host().nextHandle++);
  return result;
}

// The two basic tables follow HostBasicSuite: acquire first, then release. The others are read by
// the plug-in as the suite structs, one pointer per position.
struct Tables {
  void* basic[2];
  void* secondBasic[2];
  void* menu[kTableSize];
  void* strings[kTableSize];
  void* actions[kTableSize];
  void* undo[kTableSize];
  void* matching[kTableSize];
  void* plugins[kTableSize];
  void* notifier[kTableSize];
  void* access[kTableSize];
  void* blocks[kTableSize];
  void* context[kTableSize];
  void* user[kTableSize];
  void* filePath[kTableSize];
  void* folders[kTableSize];
};

Tables& TheTables() {
  // Built once, at the first call, and kept until the program ends, so a table pointer the plug-in
  // keeps stays valid from one FakeHost to the next.
  static Tables tables = [] {
    Tables t{};
    t.basic[0] = reinterpret_cast<void*>(&BasicAcquire<Basic::kFirst>);
    t.basic[1] = reinterpret_cast<void*>(&BasicRelease<Basic::kFirst>);
    t.secondBasic[0] = reinterpret_cast<void*>(&BasicAcquire<Basic::kSecond>);
    t.secondBasic[1] = reinterpret_cast<void*>(&BasicRelease<Basic::kSecond>);
    auto seq = std::make_index_sequence<kTableSize>{};
    // Filling must come before the real entries are set, or it would overwrite them. The number is
    // what the trace shows: a call to position 26 of the actions table is logged as "unexpected
    // suite 3" #26 ().
    FillUnexpected<1>(t.menu, seq);
    FillUnexpected<2>(t.strings, seq);
    FillUnexpected<3>(t.actions, seq);
    FillUnexpected<4>(t.undo, seq);
    FillUnexpected<5>(t.matching, seq);
    FillUnexpected<6>(t.plugins, seq);
    FillUnexpected<7>(t.notifier, seq);
    FillUnexpected<8>(t.access, seq);
    FillUnexpected<9>(t.blocks, seq);
    FillUnexpected<10>(t.context, seq);
    FillUnexpected<11>(t.user, seq);
    FillUnexpected<12>(t.filePath, seq);
    FillUnexpected<13>(t.folders, seq);
    // These positions must match the offsets asserted in host_abi.h. Tables with no entry set
    // here, such as blocks and context, can be acquired, but each call into them is counted as
    // unexpected.
    t.menu[0] = reinterpret_cast<void*>(&AddMenuItem);
    t.menu[27] = reinterpret_cast<void*>(&SetItemCmd);
    t.strings[0] = reinterpret_cast<void*>(&StringInitialize);
    t.strings[3] = reinterpret_cast<void*>(&StringDispose);
    t.strings[6] = reinterpret_cast<void*>(&StringCopy);
    t.actions[25] = reinterpret_cast<void*>(&PlayActionEvent);
    t.actions[31] = reinterpret_cast<void*>(&NewActionParamValue);
    t.actions[38] = reinterpret_cast<void*>(&SetInteger);
    t.actions[44] = reinterpret_cast<void*>(&SetString);
    t.actions[46] = reinterpret_cast<void*>(&SetBoolean);
    t.undo[1] = reinterpret_cast<void*>(&UndoChanges);
    t.matching[1] = reinterpret_cast<void*>(&GetMatchingArt);
    t.plugins[23] = reinterpret_cast<void*>(&SetPluginName);
    t.notifier[0] = reinterpret_cast<void*>(&AddNotifier);
    t.access[0] = reinterpret_cast<void*>(&AcquirePlugin);
    return t;
  }();
  return tables;
}

}  // namespace

std::string Hex(uintptr_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

std::string KeyName(HostKey key) {
  std::string name = "'";
  // Takes the most significant byte first, so 0x6E616D65 gives 'name'.
  for (int shift = 24; shift >= 0; shift -= 8) name += static_cast<char>((key >> shift) & 0xFF);
  return name + "'";
}

std::string CodeName(HostResult code) {
  const uint32_t value = static_cast<uint32_t>(code);
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned char c = (value >> shift) & 0xFF;
    // One byte outside printable ASCII makes the whole code a decimal number: 0x214D5347 gives
    // '!MSG', while 0 gives 0 and -1 gives -1.
    if (c < 0x20 || c > 0x7E) printable = false;
  }
  return printable ? KeyName(value) : std::to_string(code);
}

const char* BasicName(Basic table) { return kBasicNames[static_cast<int>(table)]; }

bool Call::ThroughBasicSuite() const { return suite == BasicName(Basic::kFirst) || suite == BasicName(Basic::kSecond); }

std::string Call::Line() const {
  // Basic suite labels stay unquoted, as in basic #0 ("AI Menu Suite", 11), while other suites are
  // quoted, as in "AI Undo Suite" #1 ().
  std::string line = (ThroughBasicSuite() ? suite : Quote(suite)) + " #" + std::to_string(entry) + " (";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + args[i];
  return line + ")";
}

FakeHost::FakeHost(PluginMainProc entry) : entry_(entry) {
  // Thrown before gCurrent is touched, and a constructor that throws runs no destructor, so the
  // first host stays current.
  if (gCurrent != nullptr) throw std::logic_error("one FakeHost at a time");
  gCurrent = this;
  Tables& t = TheTables();
  // Maps each name to the one version offered and its table; Acquire and Release both demand that
  // exact version.
  suites_ = {
      {"SP Access Suite", {3, t.access}},          {"SP Plug-ins Suite", {4, t.plugins}},
      {"AI Notifier Suite", {4, t.notifier}},      {"AI Context Suite", {7, t.context}},
      {"AI User Suite", {11, t.user}},             {"AI File Path Suite", {4, t.filePath}},
      {"AI Folders Suite", {5, t.folders}},        {"SP Blocks Suite", {2, t.blocks}},
      {"AI Menu Suite", {11, t.menu}},             {"AI Unicode String Suite", {8, t.strings}},
      {"AI Action Manager Suite", {5, t.actions}}, {"AI Undo Suite", {7, t.undo}},
      {"AI Matching Art Suite", {7, t.matching}},
  };
}

FakeHost::~FakeHost() { gCurrent = nullptr; }

FakeHost& FakeHost::Current() {
  if (gCurrent == nullptr) throw std::logic_error("no FakeHost");
  return *gCurrent;
}

void FakeHost::PumpWindowMessages() {
  MSG msg;
  // Takes what is waiting in this thread's queue and returns without blocking once it is empty.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HostResult FakeHost::Send(const char* caller, const char* selector) {
  PumpWindowMessages();
  HostMessage message{};
  message.checkWord = 0x4B4C5652;
  message.pluginRef = pluginRef;
  message.globals = globals;
  Tables& tables = TheTables();
  // The trace labels calls by the table used, so a plug-in that keeps using an earlier message's
  // basic suite shows up after a switch.
  message.basic = reinterpret_cast<const HostBasicSuite*>(carried_ == Basic::kFirst ? tables.basic : tables.secondBasic);
  const HostResult result = entry_(caller, selector, &message);
  // Taken back whatever the result, so the next message carries what the plug-in left, even after
  // a failure.
  globals = message.globals;
  lastMessage = message;
  // Delivers window messages that the plug-in's call has posted.
  PumpWindowMessages();
  return result;
}

void FakeHost::Record(const std::string& suite, int entry, std::vector<std::string> args) {
  calls.push_back({suite, entry, std::move(args)});
}

bool FakeHost::Fails(const std::string& suite, int entry, HostResult* code, bool* writeOut) const {
  auto found = failures_.find({suite, entry});
  // Leaves both outputs untouched when no failure is set, which is why Answer sets its write flag
  // itself.
  if (found == failures_.end()) return false;
  *code = found->second.first;
  if (writeOut != nullptr) *writeOut = found->second.second;
  return true;
}

HostResult FakeHost::Acquire(const char* name, int32_t version, const void** table, Basic through) {
  Record(BasicName(through), 0, {Text(name), Num(version)});
  const std::string key = name == nullptr ? "" : name;
  // A refusal comes first, then the failure knob, then the check of name and version. Each of them
  // returns with *table unwritten and no hold counted.
  auto refused = refused_.find(key);
  if (refused != refused_.end()) return refused->second;
  HostResult code = 0;
  // Entry -1 stands for acquiring the suite itself and cannot clash with a table position, since
  // those start at 0.
  if (Fails(key, -1, &code)) return code;
  auto suite = suites_.find(key);
  if (suite == suites_.end() || suite->second.first != version) return FourCC("S!Fd");
  *table = suite->second.second;
  // Holds are counted by name alone, so a suite acquired through one basic table may be released
  // through the other.
  ++held[key];
  return 0;
}

HostResult FakeHost::Release(const char* name, int32_t version, Basic through) {
  Record(BasicName(through), 1, {Text(name), Num(version)});
  const std::string key = name == nullptr ? "" : name;
  auto suite = suites_.find(key);
  auto count = held.find(key);
  if (suite == suites_.end() || suite->second.first != version || count == held.end() || count->second == 0) {
    // A release without a matching hold leaves the counts alone, so they never go below zero.
    ++unbalancedReleases;
    return FourCC("S!Fd");
  }
  // Entries at zero are removed: after two acquires, the first release leaves 1, the second erases
  // the entry and a third is unbalanced.
  if (--count->second == 0) held.erase(count);
  return 0;
}

int FakeHost::TotalHeld() const {
  int total = 0;
  for (const auto& entry : held) total += entry.second;
  return total;
}

HostStringRef FakeHost::NewString(std::string text) {
  // The reference is a number and not an address: the first string is 0x57001. As the counter
  // grows with each string, a disposed reference is not handed out again.
  const auto ref = reinterpret_cast<HostStringRef>(static_cast<uintptr_t>(0x57000 + ++stringsMade));
  strings[ref] = std::move(text);
  return ref;
}

std::string FakeHost::Describe(HostStringRef ref) const {
  if (ref == nullptr) return "NULL";
  // Undoes the numbering of NewString, so 0x57001 shows as s1, followed by its quoted text while
  // alive or by dead once disposed of.
  const std::string id = "s" + std::to_string(reinterpret_cast<uintptr_t>(ref) - 0x57000);
  auto found = strings.find(ref);
  return found == strings.end() ? id + ":dead" : id + ":" + Quote(found->second);
}

std::vector<std::string> FakeHost::TraceLines() const {
  std::vector<std::string> lines;
  for (const Call& call : calls) lines.push_back(call.Line());
  return lines;
}

std::vector<Call> FakeHost::CallsTo(const std::string& suite) const {
  std::vector<Call> found;
  for (const Call& call : calls) {
    if (call.suite == suite) found.push_back(call);
  }
  return found;
}

std::vector<std::string> FakeHost::ActionsPlayed() const {
  std::vector<std::string> names;
  for (const Call& call : calls) {
    // Strips the quotes that Text put round the name. Calls that were told to fail are listed too,
    // since they were recorded before being answered.
    if (call.suite == kActions && call.entry == 25) names.push_back(call.args[0].substr(1, call.args[0].size() - 2));
    // Undo calls are merged in at their place in the call order, so a test can check that an undo
    // came after a given action.
    if (call.suite == kUndo && call.entry == 1) names.push_back("undo");
  }
  return names;
}

}  // namespace testhost
