// A stand-in for the Windows error-mode, error-code, registry, code-page and
// file-system calls, for host tests.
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
#include <unordered_set>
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
  // What the wide read (RegQueryValueExW) finds: the value's type and, for
  // the string types, the text the registry keeps in UTF-16. By default that
  // is `value` in the stand-in's code page (Widen), as for a text written
  // through the narrow call; a text set here that the narrow read gives
  // differently stands for one holding characters the code page lacks,
  // which Windows hands the narrow read as close matches. The other types
  // read back as `value`'s bytes.
  DWORD type = REG_SZ;
  bool wide_set = false;
  std::u16string wide;
  // A status that RegQueryValueExW returns instead of reading.
  LONG wide_status = ERROR_SUCCESS;
};

// The stand-in's ANSI code page. Single-byte: every byte is a character of
// its own, 0x80 to 0xFF standing for U+0080 to U+00FF. Double-byte, shaped
// like code page 932: 0x81 to 0x9F and 0xE0 to 0xFC lead a character whose
// second byte is 0x40 to 0x7E or 0x80 to 0xFC (0x5C, the separator,
// included), 0xA1 to 0xDF are characters of their own, and a lead byte
// without its second byte, 0xA0 and 0xFD to 0xFF are no character at all.
enum class CodePage { kSingleByte, kDoubleByte };
void SetCodePage(CodePage code_page);
// Whether `byte` leads a double-byte character in `code_page`.
bool IsLeadByte(CodePage code_page, unsigned char byte);
// `text` in UTF-16 as MultiByteToWideChar gives it in `code_page`: false,
// with `wide` of no use, for bytes that make no character.
bool Widen(CodePage code_page, const std::string& text, std::u16string* wide);

// What a second actor does, the moment before the run's call number
// `before` (counted from 0): someone who may write in the plug-in folders,
// racing the run. It renames the folder at `subject` away (with all below
// it) and leaves nothing, a link (a reparse point to a folder elsewhere) or
// another folder in its place; or it swaps the staging file that the run
// made last and has not yet renamed or removed for a second name of a file
// of its own (a hard link, which the run may remove but did not make). It
// is refused, and changes nothing, where Windows would refuse it: at a
// folder, or a staging file, that the run holds open with data access and
// without sharing it for deleting. (Only what is open itself is held: a
// folder whose subfolder is held open may still be renamed, as under Wine;
// Windows refuses that too.)
enum class Action { kNone, kRenameAway, kPutLink, kPutFolder, kSwapStaging };
void ActBefore(std::size_t before, Action action, const std::string& subject = "");
// Whether the actor's action took place.
bool Acted();
// The names at which the actor's file now stands.
const std::unordered_set<std::string>& ForeignNames();
// The run's handles that are still open.
std::size_t OpenHandles();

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
  // The calls that take a file handle (GetFileInformationByHandle,
  // FlushFileBuffers, CloseHandle) name it in `text` by the path it was
  // opened with, and say here whether it was open.
  bool handle_open = true;
  // Whether a folder above `text` or `source` is no longer the one the run
  // last checked there (its attributes read by name or through a handle):
  // something else has taken its name since. Only the actor does that.
  bool below_changed_folder = false;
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
  // RegOpenKeyExA's options, MultiByteToWideChar's code page.
  DWORD options = 0;
  // The access asked for; MultiByteToWideChar: the text's size in bytes.
  DWORD access = 0;
  // CreateFileA: the share mode and the creation disposition.
  DWORD share = 0;
  DWORD creation = 0;
  bool template_null = true;
  // The registry reads: the data size offered on entry;
  // MultiByteToWideChar: the room for the wide text, in units.
  DWORD offered_size = 0;
  bool reserved_null = true;
  bool type_null = true;
  bool security_null = true;
  BOOL fail_if_exists = FALSE;
  // SetErrorMode's mode, GetTempFileNameA's unique number, MoveFileExA's
  // flags, SetFileAttributesA's attributes, CreateFileA's flags and
  // attributes, MultiByteToWideChar's flags, IsDBCSLeadByte's byte.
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
// GetTempFileNameA, the target for MoveFileExA, the path a handle was opened
// with for the calls that take one, and for CopyFileA its source, the
// payload file's name. A copy fails before it looks at its target, as when
// its source is missing.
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
// where nothing is, and fails with ERROR_ALREADY_EXISTS otherwise. A handle
// opened on the path tells the same, and a file one name (but see Placed).
// CreateFileA opens what is there, and a file the run has made (a staging
// file, or a target it was renamed to); a link itself only when asked to
// with FILE_FLAG_OPEN_REPARSE_POINT, what it points to otherwise, and a
// folder only with FILE_FLAG_BACKUP_SEMANTICS.
void SetAttributes(const std::string& path, DWORD attributes);
// What a handle opened on `target` tells once the run has renamed a file
// there: by default a file of one name, as the run's own staging file is.
void Placed(const std::string& target, DWORD attributes, DWORD links);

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
