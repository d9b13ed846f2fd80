#include "tests/support/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace fake_platform {
namespace {

constexpr std::uintptr_t OPENED_KEY = 0x4B1u;
constexpr std::uintptr_t GARBAGE_KEY = 0xBAADu;
constexpr std::uintptr_t LOCAL_MACHINE = 0x80000002u;
constexpr char STALE_TEXT[] = "C:\\Stale";
// Windows documents that GetTempFileNameA's folder must leave room for the
// name it adds.
constexpr std::size_t TEMP_FOLDER_LIMIT = MAX_PATH - 14;

// A scripted failure: the error it sets, and for a copy whether it fails
// partway, once it has created its target.
struct Failure {
  DWORD error = ERROR_ACCESS_DENIED;
  bool midway = false;
};

// The calls of `function` that fail: those on `subject`, or with `in_folder`
// those on any path directly in the folder `subject`.
struct Scripted {
  Function function;
  std::string subject;
  bool in_folder;
  Failure failure;
};

constexpr std::size_t FUNCTION_COUNT = 0
#define PLATFORM_CALL(dll, result, name, parameters) +1
#define IMAGE_CALL(dll, result, name, parameters)
#include "platform/platform_calls.h"
#undef PLATFORM_CALL
#undef IMAGE_CALL
    ;

// The first handle CreateFileA hands out; the others follow four apart, as
// Windows numbers them.
constexpr std::uintptr_t FIRST_HANDLE = 0x1000u;
// The rights that take part in share-mode checks: a handle with attribute
// access alone holds nothing in place.
constexpr DWORD DATA_ACCESS = 0x0001u | 0x0002u | 0x0004u | 0x0020u | DELETE |
                              0x80000000u | GENERIC_WRITE | 0x20000000u |
                              0x10000000u;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x0020u;

// A handle the run opened: the path it was opened with, and what it is open
// on as it was then.
struct OpenHandle {
  std::string path;
  DWORD access = 0;
  DWORD share = 0;
  bool open = false;
  // What the handle is open on no longer has `path` for its name: it is what
  // a link there points to, or the actor renamed it away.
  bool elsewhere = false;
  DWORD attributes = 0;
  DWORD links = 1;
  // The path's generation at the open (Generation).
  unsigned generation = 0;
};

// What a handle tells for a target once the run renamed a file there.
struct PlacedEntry {
  DWORD attributes;
  DWORD links;
};

struct Machine {
  RegistryScript registry;
  CodePage code_page = CodePage::kSingleByte;
  // A few entries at most: looked up one by one.
  std::vector<Scripted> failing;
  bool fails_every[FUNCTION_COUNT] = {};
  Failure failing_every[FUNCTION_COUNT];
  std::unordered_map<std::string, DWORD> attributes;
  // The files that exist, by path: those planted before the run and those
  // the run's calls made. Only the staging names are tracked.
  std::unordered_set<std::string> existing;
  // What the last call that failed set, for GetLastError.
  DWORD last_error = ERROR_SUCCESS;
  // The numbers GetTempFileNameA picked itself when asked to (number 0).
  unsigned numbers_picked = 0;
  std::vector<Call> calls;
  // The run's handles, by number: handles[i] is FIRST_HANDLE + 4 * i. Only
  // the first `handle_count` are this machine's; the rest keep their
  // storage for the next one.
  std::vector<OpenHandle> handles;
  std::size_t handle_count = 0;
  std::size_t open_handles = 0;
  std::vector<std::pair<std::string, PlacedEntry>> placed;
  // The actor, and the names its file stands at.
  std::size_t act_before = static_cast<std::size_t>(-1);
  Action action = Action::kNone;
  std::string act_subject;
  bool acted = false;
  std::unordered_set<std::string> foreign;
  // The link counts of the files the run renamed into place, where not 1.
  std::unordered_map<std::string, DWORD> links;
  // The staging file the run made last.
  std::string last_staging;
  // Only once an actor is scripted: how often the actor has put something
  // else at each path it acted on or below (its generation), and the
  // generation that the run's last check of each folder saw.
  std::unordered_map<std::string, unsigned> generation;
  std::unordered_map<std::string, unsigned> checked;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// What earlier machines held, kept for the next one to reuse: a fuzzer makes
// a machine for every input, and its calls and paths then cost no
// allocation once the first inputs have grown these.
struct Spares {
  std::vector<Call> calls;
  std::vector<std::unordered_set<std::string>::node_type> names;
  std::vector<std::unordered_map<std::string, DWORD>::node_type> entries;
};

Spares& TheSpares() {
  static Spares spares;
  return spares;
}

void Insert(std::unordered_set<std::string>* names, const std::string& name) {
  std::vector<std::unordered_set<std::string>::node_type>& spare = TheSpares().names;
  if (names->count(name) != 0) return;
  if (spare.empty()) {
    names->insert(name);
    return;
  }
  spare.back().value().assign(name);
  names->insert(std::move(spare.back()));
  spare.pop_back();
}

void Erase(std::unordered_set<std::string>* names, const std::string& name) {
  const auto found = names->find(name);
  if (found != names->end()) TheSpares().names.push_back(names->extract(found));
}

void SetEntry(std::unordered_map<std::string, DWORD>* entries, const std::string& path,
              DWORD attributes) {
  std::vector<std::unordered_map<std::string, DWORD>::node_type>& spare = TheSpares().entries;
  const auto found = entries->find(path);
  if (found != entries->end()) {
    found->second = attributes;
  } else if (spare.empty()) {
    (*entries)[path] = attributes;
  } else {
    spare.back().key().assign(path);
    spare.back().mapped() = attributes;
    entries->insert(std::move(spare.back()));
    spare.pop_back();
  }
}

// Reads a string argument as the platform would, but never past MAX_PATH
// bytes: a path that is not terminated by then is recorded as such.
void ReadArgument(const char* argument, std::string* text, bool* terminated) {
  const void* end = std::memchr(argument, '\0', MAX_PATH);
  *terminated = end != nullptr;
  const std::size_t length =
      end ? static_cast<std::size_t>(static_cast<const char*>(end) - argument)
          : MAX_PATH;
  text->assign(argument, length);
}

Call PathCall(Function function, const char* path) {
  Call call = NewCall(function);
  ReadArgument(path, &call.text, &call.terminated);
  return call;
}

bool DirectlyIn(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '\\' &&
         path.find('\\', folder.size() + 1) == std::string::npos;
}

// The failure scripted for a call of `function` on `subject`, if any.
const Failure* ScriptedFailure(Function function, const std::string& subject) {
  const Machine& machine = TheMachine();
  const auto index = static_cast<std::size_t>(function);
  if (machine.fails_every[index]) return &machine.failing_every[index];
  // The latest script for a subject holds.
  for (auto one = machine.failing.rbegin(); one != machine.failing.rend(); ++one) {
    if (one->function == function &&
        (one->in_folder ? DirectlyIn(subject, one->subject) : subject == one->subject)) {
      return &one->failure;
    }
  }
  return nullptr;
}

// Records what both reads of a value take besides its name. Returns false
// when `key` is not the handle that the open handed out.
bool TakeValueRead(Call* call, HKEY key, LPDWORD reserved, LPDWORD type,
                   LPDWORD data_size) {
  call->key = reinterpret_cast<std::uintptr_t>(key);
  call->reserved_null = reserved == nullptr;
  call->type_null = type == nullptr;
  call->offered_size = *data_size;
  return key == OpenedKey();
}

BOOL FailWith(DWORD error) {
  TheMachine().last_error = error;
  return FALSE;
}

bool BelowChanged(const std::string& path);

// Records `call` with its result, and returns that result.
template <typename Result>
Result Record(Call& call, Result result) {
  call.result = static_cast<DWORD>(result);
  Machine& machine = TheMachine();
  if (!machine.generation.empty()) {
    call.below_changed_folder = BelowChanged(call.text) || BelowChanged(call.source);
  }
  machine.calls.push_back(std::move(call));
  return result;
}

// Whether the call succeeds: it fails, setting the scripted error, when a
// failure is scripted for its subject.
BOOL Succeeds(const Call& call, const std::string& subject) {
  const Failure* failure = ScriptedFailure(call.function, subject);
  return failure != nullptr ? FailWith(failure->error) : TRUE;
}

std::string KeyName(std::uintptr_t key) {
  if (key == LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == OPENED_KEY) return "key";
  char hex[2 + 2 * sizeof key + 1];
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(key));
  return hex;
}

std::string Hex(DWORD value) {
  char hex[2 + 2 * sizeof value + 1];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(value));
  return hex;
}

// Quotes a string argument byte for byte; GoogleTest shows any byte outside
// printable ASCII escaped when an assertion fails.
std::string Quoted(const std::string& text, bool terminated) {
  return "\"" + text + (terminated ? "\"" : "\"<unterminated>");
}

bool Tracked() { return TheMachine().act_before != static_cast<std::size_t>(-1); }

unsigned GenerationOf(const std::string& path) {
  const auto& generation = TheMachine().generation;
  const auto found = generation.find(path);
  return found == generation.end() ? 0u : found->second;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '\\');
}

// Whether `path` lies below a folder that the actor gave to something else
// since the run last checked it there.
bool BelowChanged(const std::string& path) {
  const Machine& machine = TheMachine();
  for (const auto& changed : machine.generation) {
    if (path.size() <= changed.first.size() || !AtOrBelow(path, changed.first)) continue;
    const auto check = machine.checked.find(changed.first);
    if (check == machine.checked.end() || check->second != changed.second) return true;
  }
  return false;
}

void NoteCheck(const std::string& path, unsigned generation) {
  if (Tracked()) TheMachine().checked[path] = generation;
}

// Whether a handle of the run's holds `path` in place: open on it, with data
// access, and without sharing it for deleting.
bool HeldOpen(const std::string& path) {
  const Machine& machine = TheMachine();
  for (std::size_t i = 0; i < machine.handle_count; ++i) {
    const OpenHandle& handle = machine.handles[i];
    if (handle.open && !handle.elsewhere && handle.path == path &&
        (handle.access & DATA_ACCESS) != 0 && (handle.share & FILE_SHARE_DELETE) == 0) {
      return true;
    }
  }
  return false;
}

template <typename Container, typename Key>
void EraseAtOrBelow(Container* entries, const std::string& folder, Key key) {
  for (auto entry = entries->begin(); entry != entries->end();) {
    entry = AtOrBelow(key(*entry), folder) ? entries->erase(entry) : std::next(entry);
  }
}

// The actor's action, at the moment it is scripted for.
void Act() {
  Machine& machine = TheMachine();
  if (machine.action == Action::kSwapStaging) {
    const std::string& staging = machine.last_staging;
    if (staging.empty() || machine.existing.count(staging) == 0 || HeldOpen(staging)) {
      return;
    }
    // The run's file is gone, and its name a second one of the actor's.
    machine.foreign.insert(staging);
    machine.acted = true;
    return;
  }
  const std::string& folder = machine.act_subject;
  const bool there = machine.attributes.count(folder) != 0;
  // Nothing to rename away, or something held in place.
  if (there ? HeldOpen(folder) : machine.action == Action::kRenameAway) return;
  // Renamed away with everything below it: what a handle of the run's is
  // open on there is no longer at its path.
  for (std::size_t i = 0; i < machine.handle_count; ++i) {
    if (AtOrBelow(machine.handles[i].path, folder)) machine.handles[i].elsewhere = true;
  }
  EraseAtOrBelow(&machine.attributes, folder, [](const auto& entry) { return entry.first; });
  EraseAtOrBelow(&machine.existing, folder, [](const std::string& name) { return name; });
  EraseAtOrBelow(&machine.foreign, folder, [](const std::string& name) { return name; });
  ++machine.generation[folder];
  for (const auto& check : machine.checked) {
    if (check.first != folder && AtOrBelow(check.first, folder)) {
      ++machine.generation[check.first];
    }
  }
  if (machine.action == Action::kPutLink) {
    SetEntry(&machine.attributes, folder, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  } else if (machine.action == Action::kPutFolder) {
    SetEntry(&machine.attributes, folder, FILE_ATTRIBUTE_DIRECTORY);
  }
  machine.acted = true;
}

// Comes first in every call of the stand-in's: the actor acts before the
// call it is scripted for.
void Tick() {
  Machine& machine = TheMachine();
  if (machine.action != Action::kNone && machine.act_before == machine.calls.size()) Act();
}

// The handle of the run's that `handle` names, if it is open.
OpenHandle* Opened(HANDLE handle) {
  Machine& machine = TheMachine();
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value < FIRST_HANDLE || (value - FIRST_HANDLE) % 4 != 0) return nullptr;
  const std::size_t index = (value - FIRST_HANDLE) / 4;
  if (index >= machine.handle_count || !machine.handles[index].open) return nullptr;
  return &machine.handles[index];
}

// A call that takes a handle, named by the handle's path.
Call HandleCall(Function function, HANDLE handle, OpenHandle** open) {
  Call call = NewCall(function);
  *open = Opened(handle);
  call.handle_open = *open != nullptr;
  if (*open != nullptr) call.text.assign((*open)->path);
  return call;
}

bool IsTrailByte(unsigned char byte) {
  return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFC);
}

constexpr char16_t NO_CHARACTER = u'\u30FB';

}  // namespace

void SetCodePage(CodePage code_page) { TheMachine().code_page = code_page; }

bool IsLeadByte(CodePage code_page, unsigned char byte) {
  return code_page == CodePage::kDoubleByte &&
         ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC));
}

bool Widen(CodePage code_page, const std::string& text, std::u16string* wide) {
  wide->clear();
  bool whole = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (code_page == CodePage::kSingleByte || byte <= 0x80) {
      wide->push_back(byte);
    } else if (IsLeadByte(code_page, byte)) {
      if (i + 1 < text.size() && IsTrailByte(static_cast<unsigned char>(text[i + 1]))) {
        wide->push_back(static_cast<char16_t>(
            0x8000u + ((byte - 0x80u) << 8) + static_cast<unsigned char>(text[++i])));
      } else {
        wide->push_back(NO_CHARACTER);
        whole = false;
      }
    } else if (byte >= 0xA1 && byte <= 0xDF) {
      wide->push_back(static_cast<char16_t>(0xFF61u + (byte - 0xA1u)));
    } else {
      wide->push_back(NO_CHARACTER);
      whole = false;
    }
  }
  return whole;
}

void ActBefore(std::size_t before, Action action, const std::string& subject) {
  Machine& machine = TheMachine();
  machine.act_before = before;
  machine.action = action;
  machine.act_subject = subject;
}

bool Acted() { return TheMachine().acted; }

const std::unordered_set<std::string>& ForeignNames() { return TheMachine().foreign; }

std::size_t OpenHandles() { return TheMachine().open_handles; }

void Placed(const std::string& target, DWORD attributes, DWORD links) {
  TheMachine().placed.push_back({target, PlacedEntry{attributes, links}});
}

HKEY OpenedKey() { return reinterpret_cast<HKEY>(OPENED_KEY); }
HKEY GarbageKey() { return reinterpret_cast<HKEY>(GARBAGE_KEY); }

void Recycle(Call&& call) { TheSpares().calls.push_back(std::move(call)); }

void Recycle(std::vector<Call>* calls) {
  std::vector<Call>& spare = TheSpares().calls;
  for (Call& call : *calls) spare.push_back(std::move(call));
  calls->clear();
}

void Reset() {
  Machine& machine = TheMachine();
  Spares& spares = TheSpares();
  Recycle(&machine.calls);
  while (!machine.existing.empty()) {
    spares.names.push_back(machine.existing.extract(machine.existing.begin()));
  }
  while (!machine.attributes.empty()) {
    spares.entries.push_back(machine.attributes.extract(machine.attributes.begin()));
  }
  // The containers keep their storage too; everything else starts afresh.
  std::vector<Call> calls = std::move(machine.calls);
  std::vector<Scripted> failing = std::move(machine.failing);
  failing.clear();
  std::string value = std::move(machine.registry.value);
  value.clear();
  auto attributes = std::move(machine.attributes);
  auto existing = std::move(machine.existing);
  std::vector<OpenHandle> handles = std::move(machine.handles);
  machine = Machine();
  machine.calls = std::move(calls);
  machine.failing = std::move(failing);
  machine.registry.value = std::move(value);
  machine.attributes = std::move(attributes);
  machine.existing = std::move(existing);
  machine.handles = std::move(handles);
}

Call NewCall(Function function) {
  std::vector<Call>& spare = TheSpares().calls;
  Call call;
  if (spare.empty()) {
    // Room for any path from the start, so that a call reused for a longer
    // one never grows: an input then allocates only when it makes more
    // calls than any before it, and libFuzzer, which checks for leaks when
    // an input leaves more allocated than it freed, rarely needs to.
    call.text.reserve(MAX_PATH);
    call.source.reserve(MAX_PATH);
    call.made.reserve(MAX_PATH);
  } else {
    // Its strings keep their storage; everything else starts afresh.
    call.text = std::move(spare.back().text);
    call.source = std::move(spare.back().source);
    call.made = std::move(spare.back().made);
    call.text.clear();
    call.source.clear();
    call.made.clear();
    spare.pop_back();
  }
  call.function = function;
  return call;
}

RegistryScript& Registry() { return TheMachine().registry; }

void Fail(Function function, const std::string& subject, DWORD error) {
  TheMachine().failing.push_back({function, subject, false, Failure{error, false}});
}
void FailIn(Function function, const std::string& folder, DWORD error) {
  TheMachine().failing.push_back({function, folder, true, Failure{error, false}});
}
void FailEvery(Function function, DWORD error) {
  const auto index = static_cast<std::size_t>(function);
  TheMachine().fails_every[index] = true;
  TheMachine().failing_every[index] = Failure{error, false};
}
void FailMidway(const std::string& source, DWORD error) {
  TheMachine().failing.push_back(
      {Function::kCopyFileA, source, false, Failure{error, true}});
}
void FailEveryMidway(DWORD error) {
  const auto index = static_cast<std::size_t>(Function::kCopyFileA);
  TheMachine().fails_every[index] = true;
  TheMachine().failing_every[index] = Failure{error, true};
}

void Plant(const std::string& path) { Insert(&TheMachine().existing, path); }

void SetAttributes(const std::string& path, DWORD attributes) {
  SetEntry(&TheMachine().attributes, path, attributes);
}

void FormatStagingPath(std::string* path, const std::string& folder,
                       const char* prefix, unsigned number) {
  path->assign(folder);
  path->push_back('\\');
  for (std::size_t i = 0; i < 3 && prefix[i] != '\0'; ++i) path->push_back(prefix[i]);
  number &= 0xFFFFu;
  int shift = 12;
  while (shift > 0 && (number >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) path->push_back("0123456789abcdef"[(number >> shift) & 0xFu]);
  path->append(".tmp");
}

std::string StagingPath(const std::string& folder, const std::string& prefix,
                        unsigned number) {
  std::string path;
  FormatStagingPath(&path, folder, prefix.c_str(), number);
  return path;
}

const std::vector<Call>& Calls() { return TheMachine().calls; }

std::string Describe(const Call& call) {
  const std::string text = Quoted(call.text, call.terminated);
  const std::string source = Quoted(call.source, call.source_terminated);
  switch (call.function) {
    case Function::kSetErrorMode:
      return "SetErrorMode(" + Hex(call.flags) + ")";
    case Function::kRegOpenKeyExA:
      return "RegOpenKeyExA(" + KeyName(call.key) + ", " + text + ", " +
             std::to_string(call.options) + ", " +
             std::to_string(call.access) + ")";
    case Function::kRegQueryValueExA:
      return "RegQueryValueExA(" + KeyName(call.key) + ", " + text + ", " +
             (call.reserved_null ? "null" : "reserved") + ", " +
             (call.type_null ? "null" : "type") + ", size " +
             std::to_string(call.offered_size) + ")";
    case Function::kRegQueryValueExW:
      return "RegQueryValueExW(" + KeyName(call.key) + ", L" + text + ", " +
             (call.reserved_null ? "null" : "reserved") + ", " +
             (call.type_null ? "null" : "type") + ", size " +
             std::to_string(call.offered_size) + ")";
    case Function::kRegCloseKey:
      return "RegCloseKey(" + KeyName(call.key) + ")";
    case Function::kMultiByteToWideChar:
      return "MultiByteToWideChar(" + std::to_string(call.options) + ", " +
             Hex(call.flags) + ", " + text + ", " + std::to_string(call.access) +
             ", size " + std::to_string(call.offered_size) + ")";
    case Function::kIsDBCSLeadByte:
      return "IsDBCSLeadByte(" + Hex(call.flags) + ")";
    case Function::kCreateFileA:
      return "CreateFileA(" + text + ", " + Hex(call.access) + ", " +
             Hex(call.share) + ", " + (call.security_null ? "null" : "security") +
             ", " + std::to_string(call.creation) + ", " + Hex(call.flags) + ", " +
             (call.template_null ? "null" : "template") + ")";
    case Function::kGetFileInformationByHandle:
    case Function::kFlushFileBuffers:
    case Function::kCloseHandle: {
      const char* name = call.function == Function::kCloseHandle ? "CloseHandle"
                         : call.function == Function::kFlushFileBuffers
                             ? "FlushFileBuffers"
                             : "GetFileInformationByHandle";
      return std::string(name) + "(" + (call.handle_open ? "" : "<not open> ") + text + ")";
    }
    case Function::kCreateDirectoryA:
      return "CreateDirectoryA(" + text + ", " +
             (call.security_null ? "null" : "security") + ")";
    case Function::kGetFileAttributesA:
      return "GetFileAttributesA(" + text + ")";
    case Function::kGetTempFileNameA:
      return "GetTempFileNameA(" + text + ", " + source + ", " +
             std::to_string(call.flags) + ") = " +
             (call.result != 0 ? Quoted(call.made, true) : "0");
    case Function::kCopyFileA:
      return "CopyFileA(" + source + ", " + text + ", " +
             (call.fail_if_exists ? "TRUE" : "FALSE") + ")";
    case Function::kMoveFileExA:
      return "MoveFileExA(" + source + ", " + text + ", " + Hex(call.flags) +
             ")";
    case Function::kSetFileAttributesA:
      return "SetFileAttributesA(" + text + ", " + Hex(call.flags) + ")";
    case Function::kDeleteFileA:
      return "DeleteFileA(" + text + ")";
    case Function::kGetLastError:
      return "GetLastError() = " + std::to_string(call.result);
  }
  return "unknown call";
}

std::vector<std::string> DescribeCalls() {
  std::vector<std::string> lines;
  for (const Call& call : Calls()) lines.push_back(Describe(call));
  return lines;
}

}  // namespace fake_platform

using fake_platform::Call;
using fake_platform::Function;
using fake_platform::SCRIBBLE;
using fake_platform::TheMachine;

extern "C" {

UINT SetErrorMode(UINT mode) {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kSetErrorMode);
  call.flags = mode;
  return fake_platform::Record(call, 0u);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired,
                   PHKEY result) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kRegOpenKeyExA, sub_key);
  call.key = reinterpret_cast<std::uintptr_t>(key);
  call.options = options;
  call.access = desired;
  const LONG status = TheMachine().registry.open_status;
  *result = status == ERROR_SUCCESS ? fake_platform::OpenedKey()
                                    : fake_platform::GarbageKey();
  return fake_platform::Record(call, status);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kRegQueryValueExA, value_name);
  if (!fake_platform::TakeValueRead(&call, key, reserved, type, data_size)) {
    return fake_platform::Record(call, LONG{ERROR_INVALID_HANDLE});
  }
  const fake_platform::RegistryScript& script = TheMachine().registry;
  const DWORD offered = *data_size;
  // Windows makes no promise about the buffer beyond what it returns.
  std::memset(data, SCRIBBLE, offered);
  if (script.query_status != ERROR_SUCCESS) {
    // A failed read may leave what looks like a good text behind.
    std::memcpy(data, fake_platform::STALE_TEXT,
                std::min<std::size_t>(offered, sizeof fake_platform::STALE_TEXT));
    return fake_platform::Record(call, script.query_status);
  }
  const DWORD needed = static_cast<DWORD>(script.value.size());
  *data_size = needed;
  if (needed > offered) return fake_platform::Record(call, LONG{ERROR_MORE_DATA});
  std::memcpy(data, script.value.data(), needed);
  if (script.terminate_if_room && needed < offered &&
      std::memchr(data, '\0', needed) == nullptr) {
    data[needed] = '\0';
  }
  if (script.override_reported_size) *data_size = script.reported_size;
  return fake_platform::Record(call, LONG{ERROR_SUCCESS});
}

LONG RegCloseKey(HKEY key) {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kRegCloseKey);
  call.key = reinterpret_cast<std::uintptr_t>(key);
  return fake_platform::Record(call, key == fake_platform::OpenedKey()
                                         ? LONG{ERROR_SUCCESS}
                                         : LONG{ERROR_INVALID_HANDLE});
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kCreateDirectoryA, path);
  call.security_null = security == nullptr;
  if (!fake_platform::Succeeds(call, call.text)) {
    return fake_platform::Record(call, BOOL{FALSE});
  }
  // A folder is made only where nothing is; whatever is there stays.
  auto& attributes = TheMachine().attributes;
  if (attributes.count(call.text) != 0) {
    return fake_platform::Record(call,
                                 fake_platform::FailWith(ERROR_ALREADY_EXISTS));
  }
  fake_platform::SetEntry(&attributes, call.text, FILE_ATTRIBUTE_DIRECTORY);
  return fake_platform::Record(call, BOOL{TRUE});
}

DWORD GetFileAttributesA(LPCSTR path) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kGetFileAttributesA, path);
  const auto& attributes = TheMachine().attributes;
  const auto found = attributes.find(call.text);
  fake_platform::NoteCheck(call.text, fake_platform::GenerationOf(call.text));
  return fake_platform::Record(
      call, found == attributes.end() ? DWORD{INVALID_FILE_ATTRIBUTES}
                                      : found->second);
}

UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique,
                      LPSTR temp_file) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kGetTempFileNameA, folder);
  fake_platform::ReadArgument(prefix, &call.source, &call.source_terminated);
  call.flags = unique;
  // Windows may write anywhere in the MAX_PATH bytes it is handed, and
  // leaves no name behind when it fails.
  std::memset(temp_file, SCRIBBLE, MAX_PATH);
  if (!fake_platform::Succeeds(call, call.text) || !call.terminated ||
      call.text.size() > fake_platform::TEMP_FOLDER_LIMIT) {
    return fake_platform::Record(call, 0u);
  }
  // A number of the caller's only formats the name; number 0 makes the
  // platform pick one and create an empty file under it.
  const unsigned number =
      unique != 0 ? unique : ++TheMachine().numbers_picked;
  fake_platform::FormatStagingPath(&call.made, call.text, call.source.c_str(),
                                   number);
  if (unique == 0) fake_platform::Insert(&TheMachine().existing, call.made);
  std::memcpy(temp_file, call.made.c_str(), call.made.size() + 1);
  return fake_platform::Record(call, number);
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kCopyFileA, target);
  fake_platform::ReadArgument(existing, &call.source, &call.source_terminated);
  call.fail_if_exists = fail_if_exists;
  std::unordered_set<std::string>& files = TheMachine().existing;
  // The source is opened first, so its failures come before the target is
  // looked at; a failure midway comes after the target was created.
  const fake_platform::Failure* failure =
      fake_platform::ScriptedFailure(call.function, call.source);
  if (failure != nullptr && !failure->midway) {
    return fake_platform::Record(call, fake_platform::FailWith(failure->error));
  }
  if (fail_if_exists && files.count(call.text) != 0) {
    return fake_platform::Record(call,
                                 fake_platform::FailWith(ERROR_FILE_EXISTS));
  }
  fake_platform::Insert(&files, call.text);
  TheMachine().last_staging.assign(call.text);
  call.created = true;
  if (failure != nullptr) {
    return fake_platform::Record(call, fake_platform::FailWith(failure->error));
  }
  return fake_platform::Record(call, BOOL{TRUE});
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kMoveFileExA, target);
  fake_platform::ReadArgument(existing, &call.source, &call.source_terminated);
  call.flags = flags;
  fake_platform::Machine& machine = TheMachine();
  if (machine.existing.count(call.source) == 0) {
    return fake_platform::Record(call, fake_platform::FailWith(ERROR_FILE_NOT_FOUND));
  }
  const BOOL moved = fake_platform::Succeeds(call, call.text);
  if (moved) {
    fake_platform::Erase(&machine.existing, call.source);
    // The target is now the file that was at the source: the actor's, or
    // the run's own, which a handle shows as scripted (Placed).
    fake_platform::PlacedEntry placed{fake_platform::FILE_ATTRIBUTE_ARCHIVE, 1};
    for (const auto& one : machine.placed) {
      if (one.first == call.text) placed = one.second;
    }
    if (machine.foreign.erase(call.source) != 0) {
      machine.foreign.insert(call.text);
      placed = {fake_platform::FILE_ATTRIBUTE_ARCHIVE, 2};
    } else {
      machine.foreign.erase(call.text);
    }
    fake_platform::SetEntry(&machine.attributes, call.text, placed.attributes);
    if (placed.links != 1) machine.links[call.text] = placed.links;
  }
  return fake_platform::Record(call, moved);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kSetFileAttributesA, path);
  call.flags = attributes;
  return fake_platform::Record(call, fake_platform::Succeeds(call, call.text));
}

BOOL DeleteFileA(LPCSTR path) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kDeleteFileA, path);
  const BOOL deleted = fake_platform::Succeeds(call, call.text);
  if (deleted) {
    fake_platform::Machine& machine = TheMachine();
    fake_platform::Erase(&machine.existing, call.text);
    machine.foreign.erase(call.text);
    machine.links.erase(call.text);
    const auto found = machine.attributes.find(call.text);
    if (found != machine.attributes.end() &&
        (found->second & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      machine.attributes.erase(found);
    }
  }
  return fake_platform::Record(call, deleted);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kRegQueryValueExW);
  // The name, read as far as MAX_PATH units, is recorded in ASCII.
  call.terminated = false;
  for (std::size_t i = 0; i < MAX_PATH; ++i) {
    if (value_name[i] == 0) {
      call.terminated = true;
      break;
    }
    call.text.push_back(value_name[i] < 0x80 ? static_cast<char>(value_name[i]) : '?');
  }
  if (!fake_platform::TakeValueRead(&call, key, reserved, type, data_size)) {
    return fake_platform::Record(call, LONG{ERROR_INVALID_HANDLE});
  }
  const fake_platform::RegistryScript& script = TheMachine().registry;
  const DWORD offered = *data_size;
  // Windows makes no promise about the buffer beyond what it returns.
  std::memset(data, SCRIBBLE, offered);
  if (script.wide_status != ERROR_SUCCESS) {
    return fake_platform::Record(call, script.wide_status);
  }
  std::u16string wide;
  const bool text = script.type == REG_SZ || script.type == REG_EXPAND_SZ ||
                    script.type == REG_MULTI_SZ;
  if (text) {
    if (script.wide_set) {
      wide = script.wide;
    } else {
      fake_platform::Widen(TheMachine().code_page, script.value, &wide);
    }
  }
  const void* bytes = text ? static_cast<const void*>(wide.data()) : script.value.data();
  const DWORD needed =
      static_cast<DWORD>(text ? wide.size() * sizeof(char16_t) : script.value.size());
  *data_size = needed;
  if (type != nullptr) *type = script.type;
  if (needed > offered) return fake_platform::Record(call, LONG{ERROR_MORE_DATA});
  std::memcpy(data, bytes, needed);
  return fake_platform::Record(call, LONG{ERROR_SUCCESS});
}

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int text_size,
                        LPWSTR wide, int wide_size) {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kMultiByteToWideChar);
  call.options = code_page;
  call.flags = flags;
  call.access = static_cast<DWORD>(text_size);
  call.offered_size = static_cast<DWORD>(wide_size);
  if (text_size < 0) {
    fake_platform::ReadArgument(text, &call.text, &call.terminated);
  } else {
    call.text.assign(text, std::min<std::size_t>(static_cast<std::size_t>(text_size), MAX_PATH));
  }
  if (code_page != CP_ACP || wide_size < 0) {
    return fake_platform::Record(call, static_cast<int>(fake_platform::FailWith(87)));
  }
  std::u16string converted;
  const bool whole = fake_platform::Widen(TheMachine().code_page, call.text, &converted);
  if (!whole && (flags & MB_ERR_INVALID_CHARS) != 0) {
    return fake_platform::Record(
        call, static_cast<int>(fake_platform::FailWith(ERROR_NO_UNICODE_TRANSLATION)));
  }
  const int units = static_cast<int>(converted.size());
  if (wide_size == 0) return fake_platform::Record(call, units);
  // Windows may write anywhere in the room it is given.
  for (int i = 0; i < wide_size; ++i) wide[i] = u'#';
  if (units > wide_size) {
    return fake_platform::Record(call, static_cast<int>(fake_platform::FailWith(122)));
  }
  std::memcpy(wide, converted.data(), converted.size() * sizeof(char16_t));
  return fake_platform::Record(call, units);
}

BOOL IsDBCSLeadByte(BYTE byte) {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kIsDBCSLeadByte);
  call.flags = byte;
  return fake_platform::Record(
      call, BOOL{fake_platform::IsLeadByte(TheMachine().code_page, byte)});
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                   HANDLE template_file) {
  fake_platform::Tick();
  Call call = fake_platform::PathCall(Function::kCreateFileA, path);
  call.access = access;
  call.share = share;
  call.security_null = security == nullptr;
  call.creation = creation;
  call.flags = flags;
  call.template_null = template_file == nullptr;
  fake_platform::Machine& machine = TheMachine();
  const auto fail = [&](DWORD error) {
    fake_platform::FailWith(error);
    call.result = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE));
    fake_platform::Record(call, call.result);
    return INVALID_HANDLE_VALUE;
  };
  if (!fake_platform::Succeeds(call, call.text)) return fail(machine.last_error);
  if (creation != OPEN_EXISTING) return fail(ERROR_ACCESS_DENIED);
  DWORD attributes = 0;
  const auto found = machine.attributes.find(call.text);
  if (found != machine.attributes.end()) {
    attributes = found->second;
  } else if (machine.existing.count(call.text) != 0) {
    attributes = fake_platform::FILE_ATTRIBUTE_ARCHIVE;
  } else {
    return fail(ERROR_FILE_NOT_FOUND);
  }
  // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed, and what the
  // handle is open on lies elsewhere: a folder or a file.
  const bool followed = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                        (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
  if (followed) attributes &= ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
    return fail(ERROR_ACCESS_DENIED);
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (access & (GENERIC_WRITE | 0x0002u | 0x0004u)) != 0) {
    return fail(ERROR_ACCESS_DENIED);
  }
  if (machine.handle_count == machine.handles.size()) machine.handles.emplace_back();
  fake_platform::OpenHandle& handle = machine.handles[machine.handle_count];
  handle.path.assign(call.text);
  handle.access = access;
  handle.share = share;
  handle.open = true;
  handle.elsewhere = followed;
  handle.attributes = attributes;
  const auto links = machine.links.find(call.text);
  handle.links = machine.foreign.count(call.text) != 0 ? 2
                 : links != machine.links.end()       ? links->second
                                                      : 1;
  handle.generation = fake_platform::GenerationOf(call.text);
  const auto value = fake_platform::FIRST_HANDLE + 4 * machine.handle_count;
  ++machine.handle_count;
  ++machine.open_handles;
  fake_platform::Record(call, static_cast<DWORD>(value));
  return reinterpret_cast<HANDLE>(value);
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  fake_platform::Tick();
  fake_platform::OpenHandle* open = nullptr;
  Call call = fake_platform::HandleCall(Function::kGetFileInformationByHandle, file, &open);
  std::memset(information, SCRIBBLE, sizeof *information);
  if (open == nullptr) {
    return fake_platform::Record(call, fake_platform::FailWith(ERROR_INVALID_HANDLE));
  }
  if (!fake_platform::Succeeds(call, call.text)) return fake_platform::Record(call, BOOL{FALSE});
  information->dwFileAttributes = open->attributes;
  information->nNumberOfLinks = open->links;
  if (!open->elsewhere) fake_platform::NoteCheck(open->path, open->generation);
  return fake_platform::Record(call, BOOL{TRUE});
}

BOOL FlushFileBuffers(HANDLE file) {
  fake_platform::Tick();
  fake_platform::OpenHandle* open = nullptr;
  Call call = fake_platform::HandleCall(Function::kFlushFileBuffers, file, &open);
  if (open == nullptr) {
    return fake_platform::Record(call, fake_platform::FailWith(ERROR_INVALID_HANDLE));
  }
  if ((open->access & (GENERIC_WRITE | 0x0002u | 0x0004u)) == 0) {
    return fake_platform::Record(call, fake_platform::FailWith(ERROR_ACCESS_DENIED));
  }
  return fake_platform::Record(call, fake_platform::Succeeds(call, call.text));
}

BOOL CloseHandle(HANDLE handle) {
  fake_platform::Tick();
  fake_platform::OpenHandle* open = nullptr;
  Call call = fake_platform::HandleCall(Function::kCloseHandle, handle, &open);
  if (open == nullptr) {
    return fake_platform::Record(call, fake_platform::FailWith(ERROR_INVALID_HANDLE));
  }
  open->open = false;
  --TheMachine().open_handles;
  return fake_platform::Record(call, BOOL{TRUE});
}

DWORD GetLastError() {
  fake_platform::Tick();
  Call call = fake_platform::NewCall(Function::kGetLastError);
  return fake_platform::Record(call, TheMachine().last_error);
}

}  // extern "C"
