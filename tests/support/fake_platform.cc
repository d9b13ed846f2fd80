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

struct Machine {
  RegistryScript registry;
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

BOOL FailWith(DWORD error) {
  TheMachine().last_error = error;
  return FALSE;
}

// Records `call` with its result, and returns that result.
template <typename Result>
Result Record(Call& call, Result result) {
  call.result = static_cast<DWORD>(result);
  TheMachine().calls.push_back(std::move(call));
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

}  // namespace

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
  machine = Machine();
  machine.calls = std::move(calls);
  machine.failing = std::move(failing);
  machine.registry.value = std::move(value);
  machine.attributes = std::move(attributes);
  machine.existing = std::move(existing);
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
    case Function::kRegCloseKey:
      return "RegCloseKey(" + KeyName(call.key) + ")";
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
  Call call = fake_platform::NewCall(Function::kSetErrorMode);
  call.flags = mode;
  return fake_platform::Record(call, 0u);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired,
                   PHKEY result) {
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
  Call call = fake_platform::PathCall(Function::kRegQueryValueExA, value_name);
  call.key = reinterpret_cast<std::uintptr_t>(key);
  call.reserved_null = reserved == nullptr;
  call.type_null = type == nullptr;
  call.offered_size = *data_size;

  const fake_platform::RegistryScript& script = TheMachine().registry;
  if (key != fake_platform::OpenedKey()) {
    return fake_platform::Record(call, LONG{ERROR_INVALID_HANDLE});
  }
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
  Call call = fake_platform::NewCall(Function::kRegCloseKey);
  call.key = reinterpret_cast<std::uintptr_t>(key);
  return fake_platform::Record(call, key == fake_platform::OpenedKey()
                                         ? LONG{ERROR_SUCCESS}
                                         : LONG{ERROR_INVALID_HANDLE});
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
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
  Call call = fake_platform::PathCall(Function::kGetFileAttributesA, path);
  const auto& attributes = TheMachine().attributes;
  const auto found = attributes.find(call.text);
  return fake_platform::Record(
      call, found == attributes.end() ? DWORD{INVALID_FILE_ATTRIBUTES}
                                      : found->second);
}

UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique,
                      LPSTR temp_file) {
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
  call.created = true;
  if (failure != nullptr) {
    return fake_platform::Record(call, fake_platform::FailWith(failure->error));
  }
  return fake_platform::Record(call, BOOL{TRUE});
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
  Call call = fake_platform::PathCall(Function::kMoveFileExA, target);
  fake_platform::ReadArgument(existing, &call.source, &call.source_terminated);
  call.flags = flags;
  const BOOL moved = fake_platform::Succeeds(call, call.text);
  if (moved) fake_platform::Erase(&TheMachine().existing, call.source);
  return fake_platform::Record(call, moved);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  Call call = fake_platform::PathCall(Function::kSetFileAttributesA, path);
  call.flags = attributes;
  return fake_platform::Record(call, fake_platform::Succeeds(call, call.text));
}

BOOL DeleteFileA(LPCSTR path) {
  Call call = fake_platform::PathCall(Function::kDeleteFileA, path);
  const BOOL deleted = fake_platform::Succeeds(call, call.text);
  if (deleted) fake_platform::Erase(&TheMachine().existing, call.text);
  return fake_platform::Record(call, deleted);
}

DWORD GetLastError() {
  Call call = fake_platform::NewCall(Function::kGetLastError);
  return fake_platform::Record(call, TheMachine().last_error);
}

}  // extern "C"
