// A stand-in for the Windows registry and file-system calls, for host tests.
//
// It defines RegOpenKeyExA, RegQueryValueExA, RegCloseKey, CreateDirectoryA
// and CopyFileA, so linking it in place of the Windows libraries runs the
// real logic against a scripted machine. Every call is recorded with its
// arguments, in order, so a test can assert the exact access pattern. Where
// Windows may leave garbage (the buffer of a failed read, the bytes past the
// data returned, the handle of a failed open) the stand-in writes garbage, so
// code that trusts those bytes fails its tests.
#ifndef PLUGINDEPLOY_PLATFORM_FAKE_PLATFORM_H_
#define PLUGINDEPLOY_PLATFORM_FAKE_PLATFORM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake_platform {

// The handle that a successful open hands out.
HKEY OpenedKey();
// The handle written by a failed open: closing it is a fault.
HKEY GarbageKey();
// What the stand-in writes where Windows leaves undefined bytes.
constexpr char SCRIBBLE = '#';

struct RegistryScript {
  // Status of RegOpenKeyExA; anything but ERROR_SUCCESS means the key is
  // missing or refused.
  LONG open_status = ERROR_SUCCESS;
  // A status that RegQueryValueExA returns instead of reading, after
  // scribbling over the whole buffer (ERROR_FILE_NOT_FOUND for a missing
  // value, say). ERROR_SUCCESS means: read `value`.
  LONG query_status = ERROR_SUCCESS;
  // The value's bytes exactly as stored. Data longer than the offered size
  // gives ERROR_MORE_DATA, the needed size, and a scribbled buffer.
  std::string value;
  // Like Windows for string types: when the data lack a terminator and the
  // buffer has room, write a NUL after them (not counted in the size).
  bool terminate_if_room = false;
  // When set, the size reported back after a successful read, whatever the
  // number of bytes written.
  bool override_reported_size = false;
  DWORD reported_size = 0;
};

enum class Function {
  kRegOpenKeyExA,
  kRegQueryValueExA,
  kRegCloseKey,
  kCreateDirectoryA,
  kCopyFileA,
};

struct Call {
  Function function = Function::kRegOpenKeyExA;
  // The key passed in: the root for an open, the handle otherwise.
  std::uintptr_t key = 0;
  // The string argument: sub key, value name, folder, or copy target. Read
  // no further than MAX_PATH bytes.
  std::string text;
  // Whether `text` was NUL-terminated within MAX_PATH bytes.
  bool terminated = true;
  // CopyFileA's source, read the same way.
  std::string source;
  bool source_terminated = true;
  DWORD options = 0;
  DWORD access = 0;
  // RegQueryValueExA: the data size offered on entry.
  DWORD offered_size = 0;
  bool reserved_null = true;
  bool type_null = true;
  bool security_null = true;
  BOOL fail_if_exists = FALSE;
};

// Forgets every call and script: a fresh machine whose key and value exist
// with an empty text and whose file calls all succeed.
void Reset();

RegistryScript& Registry();

// Makes CreateDirectoryA fail for exactly this path, or for every path.
void FailDirectory(const std::string& path);
void FailAllDirectories();
// Makes CopyFileA fail for a copy to exactly this target, or for every copy.
void FailCopyTo(const std::string& target);
void FailAllCopies();

const std::vector<Call>& Calls();

// One line per call, in a fixed notation that tests compare against, e.g.
// CreateDirectoryA("C:\Host\Plugins", null).
std::string Describe(const Call& call);
std::vector<std::string> DescribeCalls();

}  // namespace fake_platform

#endif  // PLUGINDEPLOY_PLATFORM_FAKE_PLATFORM_H_
