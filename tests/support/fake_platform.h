// A stand-in for the Windows error-mode, error-code, registry and file-system
// calls, for host tests.
//
// It defines every function that platform/platform.h declares (the list in
// platform/platform_calls.h), so linking it in place of the Windows libraries
// runs the real logic against a scripted machine. Every call is recorded with its arguments and result, in order,
// so a test can assert the exact access pattern. Where Windows may leave
// garbage (the buffer of a failed read, the bytes past the data returned,
// the handle of a failed open, a name buffer it fills) the stand-in writes
// garbage, so code that trusts those bytes fails its tests.
#ifndef PLUGINDEPLOY_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define PLUGINDEPLOY_TESTS_SUPPORT_FAKE_PLATFORM_H_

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

// One for each call the logic may make (platform/platform_calls.h).
enum class Function {
#define PLATFORM_CALL(dll, result, name, parameters) k##name,
#define IMAGE_CALL(dll, result, name, parameters)
#include "platform/platform_calls.h"
#undef PLATFORM_CALL
#undef IMAGE_CALL
};

struct Call {
  Function function = Function::kRegOpenKeyExA;
  // The key passed in: the root for an open, the handle otherwise.
  std::uintptr_t key = 0;
  // The string argument: sub key, value name, folder, the path a file call
  // acts on, or the target of a copy or a move. Read no further than
  // MAX_PATH bytes.
  std::string text;
  // Whether `text` was NUL-terminated within MAX_PATH bytes.
  bool terminated = true;
  // The source of a copy or a move, or GetTempFileNameA's prefix, read the
  // same way.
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
  // SetErrorMode's mode, GetTempFileNameA's unique number, MoveFileExA's
  // flags or SetFileAttributesA's attributes.
  DWORD flags = 0;
  // What the call returned, as a number.
  DWORD result = 0;
  // The path GetTempFileNameA wrote, when it succeeded.
  std::string made;
  // CopyFileA: whether it created its target (whole, or partway before it
  // failed).
  bool created = false;
};

// Forgets every call and script: a fresh machine whose key and value exist
// with an empty text, where no target file exists yet and every file call
// succeeds. What the calls and paths took is kept for the next machine to
// reuse, so that one made for every fuzz input costs no allocation.
void Reset();

// A call of `function` with every other field as a fresh Call has it, whose
// strings reuse the storage of a call of an earlier machine.
Call NewCall(Function function);
// Empties `calls`, keeping what their strings took for NewCall to reuse.
void Recycle(std::vector<Call>* calls);
void Recycle(Call&& call);

RegistryScript& Registry();

// Makes the calls of `function` fail with `error` (what GetLastError then
// gives): those whose subject is `subject`, or all of them. A call's subject
// is the path it acts on: the folder for CreateDirectoryA and
// GetTempFileNameA, the target for MoveFileExA, and for CopyFileA its
// source, the payload file's name. A copy fails before it looks at its
// target, as when its source is missing.
void Fail(Function function, const std::string& subject,
          DWORD error = ERROR_ACCESS_DENIED);
// Makes the calls of `function` on any path directly in `folder` fail.
void FailIn(Function function, const std::string& folder,
            DWORD error = ERROR_ACCESS_DENIED);
void FailEvery(Function function, DWORD error = ERROR_ACCESS_DENIED);
// Makes the copies of `source`, or all copies, fail partway: each creates
// its target and then fails with `error`, as on a full disk.
void FailMidway(const std::string& source, DWORD error = ERROR_DISK_FULL);
void FailEveryMidway(DWORD error = ERROR_DISK_FULL);

// Puts a file at `path` that the run did not make: a copy that must not
// overwrite fails there with ERROR_FILE_EXISTS.
void Plant(const std::string& path);

// What GetFileAttributesA reports for `path`: a file, a folder or a link that
// is there before the run. Unset paths report INVALID_FILE_ATTRIBUTES (no
// such file) until CreateDirectoryA makes a folder there; it makes one only
// where nothing is, and fails with ERROR_ALREADY_EXISTS otherwise.
void SetAttributes(const std::string& path, DWORD attributes);

// The path GetTempFileNameA formats in `folder` from `prefix` and `number`:
// the number in lower-case hex, without leading zeros.
std::string StagingPath(const std::string& folder, const std::string& prefix,
                        unsigned number);
// The same path, written into `path`.
void FormatStagingPath(std::string* path, const std::string& folder,
                       const char* prefix, unsigned number);

const std::vector<Call>& Calls();

// One line per call, in a fixed notation that tests compare against, e.g.
// CreateDirectoryA("C:\Host\Plugins", null).
std::string Describe(const Call& call);
std::vector<std::string> DescribeCalls();

}  // namespace fake_platform

#endif  // PLUGINDEPLOY_TESTS_SUPPORT_FAKE_PLATFORM_H_
