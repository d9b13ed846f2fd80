/*
 * Records the registry and file calls made by the code under test and answers them from a script,
 * touching no real registry or disk. One process-wide Machine holds the script, the failure sets
 * and the call log. Each platform function logs its arguments first and only then works out its
 * result, so failing calls show in the log too. A test calls Reset, scripts the machine, runs the
 * logic, then reads Calls or DescribeCalls; without the Reset, calls and failures from an earlier
 * test carry over.
 */
#include "platform/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace fake_platform {
namespace {

// Handles are only compared and printed, never dereferenced, so these values need only differ from
// each other and from the root key.
constexpr std::uintptr_t OPENED_KEY = 0x4B1u;
constexpr std::uintptr_t GARBAGE_KEY = 0xBAADu;
constexpr std::uintptr_t LOCAL_MACHINE = 0x80000002u;
// An array rather than a pointer, so sizeof counts the NUL: 9 bytes for 8 characters.
constexpr char STALE_TEXT[] = "C:\\Stale";

struct Machine {
  RegistryScript registry;
  // Matched by exact string comparison, so case and a trailing backslash matter.
  std::set<std::string> failing_directories;
  std::set<std::string> failing_copies;
  bool fail_all_directories = false;
  bool fail_all_copies = false;
  std::vector<Call> calls;
};

// Reset assigns into this same object, so references from Registry and Calls stay valid across it,
// though references to single calls do not.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// Reads a string argument as the platform would, but never past MAX_PATH
// bytes: a path that is not terminated by then is recorded as such.
void ReadArgument(const char* argument, std::string* text, bool* terminated) {
  // The search stops at the first NUL, so a short argument is not read past its end. A path of 259
  // characters has its NUL at offset 259 and just fits; with 260 it counts as unterminated and 260
  // bytes are kept.
  const void* end = std::memchr(argument, '\0', MAX_PATH);
  *terminated = end != nullptr;
  const std::size_t length =
      end ? static_cast<std::size_t>(static_cast<const char*>(end) - argument)
          : MAX_PATH;
  text->assign(argument, length);
}

std::string KeyName(std::uintptr_t key) {
  if (key == LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == OPENED_KEY) return "key";
  // Room for "0x", two digits a byte and the NUL: 19 characters where a pointer has 8 bytes.
  char hex[2 + 2 * sizeof key + 1];
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(key));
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

void Reset() { TheMachine() = Machine(); }

RegistryScript& Registry() { return TheMachine().registry; }

void FailDirectory(const std::string& path) {
  TheMachine().failing_directories.insert(path);
}
void FailAllDirectories() { TheMachine().fail_all_directories = true; }
void FailCopyTo(const std::string& target) {
  TheMachine().failing_copies.insert(target);
}
void FailAllCopies() { TheMachine().fail_all_copies = true; }

const std::vector<Call>& Calls() { return TheMachine().calls; }

std::string Describe(const Call& call) {
  switch (call.function) {
    case Function::kRegOpenKeyExA:
      // Options and access print in decimal: KEY_QUERY_VALUE with KEY_WOW64_32KEY is 0x201, shown
      // as 513.
      return "RegOpenKeyExA(" + KeyName(call.key) + ", " +
             Quoted(call.text, call.terminated) + ", " +
             std::to_string(call.options) + ", " +
             std::to_string(call.access) + ")";
    case Function::kRegQueryValueExA:
      return "RegQueryValueExA(" + KeyName(call.key) + ", " +
             Quoted(call.text, call.terminated) + ", " +
             (call.reserved_null ? "null" : "reserved") + ", " +
             (call.type_null ? "null" : "type") + ", size " +
             std::to_string(call.offered_size) + ")";
    case Function::kRegCloseKey:
      return "RegCloseKey(" + KeyName(call.key) + ")";
    case Function::kCreateDirectoryA:
      return "CreateDirectoryA(" + Quoted(call.text, call.terminated) + ", " +
             (call.security_null ? "null" : "security") + ")";
    case Function::kCopyFileA:
      return "CopyFileA(" + Quoted(call.source, call.source_terminated) +
             ", " + Quoted(call.text, call.terminated) + ", " +
             (call.fail_if_exists ? "TRUE" : "FALSE") + ")";
  }
  // Reached only by a value outside the enumerators.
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

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired,
                   PHKEY result) {
  Call call;
  call.function = Function::kRegOpenKeyExA;
  call.key = reinterpret_cast<std::uintptr_t>(key);
  fake_platform::ReadArgument(sub_key, &call.text, &call.terminated);
  call.options = options;
  call.access = desired;
  TheMachine().calls.push_back(call);
  const LONG status = TheMachine().registry.open_status;
  *result = status == ERROR_SUCCESS ? fake_platform::OpenedKey()
                                    : fake_platform::GarbageKey();
  return status;
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) {
  Call call;
  call.function = Function::kRegQueryValueExA;
  call.key = reinterpret_cast<std::uintptr_t>(key);
  fake_platform::ReadArgument(value_name, &call.text, &call.terminated);
  call.reserved_null = reserved == nullptr;
  call.type_null = type == nullptr;
  // Taken before the size is overwritten below with the answer.
  call.offered_size = *data_size;
  TheMachine().calls.push_back(call);

  const fake_platform::RegistryScript& script = TheMachine().registry;
  // A wrong handle leaves the buffer and the size untouched.
  if (key != fake_platform::OpenedKey()) return ERROR_INVALID_HANDLE;
  const DWORD offered = *data_size;
  // Windows makes no promise about the buffer beyond what it returns.
  std::memset(data, SCRIBBLE, offered);
  // The copy is cut to the offered size: with 4 bytes offered the buffer holds "C:\S" and no NUL.
  // The size keeps its value on entry.
  if (script.query_status != ERROR_SUCCESS) {
    // A failed read may leave what looks like a good text behind.
    std::memcpy(data, fake_platform::STALE_TEXT,
                std::min<std::size_t>(offered, sizeof fake_platform::STALE_TEXT));
    return script.query_status;
  }
  const DWORD needed = static_cast<DWORD>(script.value.size());
  *data_size = needed;
  if (needed > offered) return ERROR_MORE_DATA;
  std::memcpy(data, script.value.data(), needed);
  // A NUL anywhere in the data suppresses the extra one. "C:\Host" in a 260-byte buffer gets its
  // NUL at data[7] while the reported size stays 7.
  if (script.terminate_if_room && needed < offered &&
      std::memchr(data, '\0', needed) == nullptr) {
    data[needed] = '\0';
  }
  if (script.override_reported_size) *data_size = script.reported_size;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  Call call;
  call.function = Function::kRegCloseKey;
  call.key = reinterpret_cast<std::uintptr_t>(key);
  TheMachine().calls.push_back(call);
  // No open count is kept, so a second close also succeeds and shows only in the log.
  return key == fake_platform::OpenedKey() ? ERROR_SUCCESS
                                           : ERROR_INVALID_HANDLE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  Call call;
  call.function = Function::kCreateDirectoryA;
  fake_platform::ReadArgument(path, &call.text, &call.terminated);
  call.security_null = security == nullptr;
  TheMachine().calls.push_back(call);
  const bool fails = TheMachine().fail_all_directories ||
                     TheMachine().failing_directories.count(call.text) != 0;
  return fails ? FALSE : TRUE;
}

BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists) {
  Call call;
  call.function = Function::kCopyFileA;
  fake_platform::ReadArgument(existing, &call.source, &call.source_terminated);
  fake_platform::ReadArgument(target, &call.text, &call.terminated);
  call.fail_if_exists = fail_if_exists;
  TheMachine().calls.push_back(call);
  // Only the target selects a failure; the source is just recorded.
  const bool fails = TheMachine().fail_all_copies ||
                     TheMachine().failing_copies.count(call.text) != 0;
  return fails ? FALSE : TRUE;
}

}  // extern "C"
