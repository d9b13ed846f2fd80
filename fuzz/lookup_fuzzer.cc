// Fuzz target: the whole pass (host folder lookup, then the folder chain and
// the staged copies) against the stand-in platform, with the registry's
// answer, the file calls' failures and the staging names already taken
// taken from the input. Whatever the registry says, every path that reaches
// the platform must be the host text plus one of the composed suffixes,
// whole and terminated, and every step whose path fits must be made, in
// order. No copy may overwrite, every staging file the run made is moved
// into place or removed, no name the run did not make has its attributes
// set or is deleted, no staging file is longer than its target, and a host
// text that names no folder (empty, or a lone separator) touches no file.
//
// The expected host text and calls are worked out here from the input alone,
// without the program's own constants, so a slip in those is caught too.
//
// Input layout (bytes past the end read as zero, so every input is valid):
//   byte 0      flags (Flag below)
//   bytes 1-4   the size the read reports, little-endian, with kLieAboutSize
//   byte 5      file flags (FileFlag below)
//   bytes 6, 7  how many staging names are taken in WMDM and in Icons
//               (pd1.tmp on), modulo 8; 255 takes more than every name
//               tried (which makes a run slow, so it is kept for one value)
//   bytes 8-    the value's bytes exactly as stored
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "entry/exit_status.h"
#include "entry/run.h"
#include "platform/fake_platform.h"

namespace {

using fake_platform::Call;
using fake_platform::Function;

enum Flag : std::uint8_t {
  kKeyMissing = 0x01,
  kReadFails = 0x02,
  kTerminateIfRoom = 0x04,
  kLieAboutSize = 0x08,
  kFoldersFail = 0x10,
  kCopiesFail = 0x20,
};

enum FileFlag : std::uint8_t {
  kStagingFails = 0x01,
  kMovesFail = 0x02,
  kTargetsReadOnly = 0x04,
  // Targets exist as ordinary files (replaced like missing ones).
  kTargetsExist = 0x08,
  // Copies create their target and fail partway, as on a full disk.
  kCopiesBreak = 0x10,
  kClearsFail = 0x20,
  kDeletesFail = 0x40,
};

constexpr std::size_t kHeaderSize = 8;
// The staging numbers the program may try in a folder.
constexpr unsigned kStagingTries = 256;
// What a copy that fails before it makes anything reports (the stand-in's
// default), and what one that fails partway does.
constexpr DWORD kCopyError = 5;
constexpr DWORD kPartialCopyError = 112;
constexpr DWORD kNameTaken = 80;
// The program offers a MAX_PATH buffer; a path holds at most 259 bytes.
constexpr std::size_t kOfferedSize = 260;
constexpr std::size_t kLongestPath = 259;

constexpr char kHostKey[] = "Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp";
constexpr char kHostValue[] = "AppPath";
constexpr char kStagingPrefix[] = "pd";

// Everything below the host folder that the pass may touch, in order: a
// folder it makes, or a payload file it puts into the folder. Each path
// extends its parent folder's, so a step that fits implies its parent
// fitted: "fits" alone decides each step.
struct Step {
  const char* folder;
  const char* payload;
};
constexpr Step kSteps[] = {
    {"\\Plugins", nullptr},
    {"\\Plugins\\Portable2004", nullptr},
    {"\\Plugins\\Portable2004\\WMDM", nullptr},
    {"\\Plugins\\Portable2004\\WMDM", "Sorvalin.dll"},
    {"\\Plugins\\Portable2004\\WMDM\\Icons", nullptr},
    {"\\Plugins\\Portable2004\\WMDM\\Icons", "Varnostelle_closed.bmp"},
    {"\\Plugins\\Portable2004\\WMDM\\Icons", "Varnostelle_open.bmp"},
};

struct Script {
  unsigned flags = 0;
  unsigned file_flags = 0;
  DWORD reported_size = 0;
  unsigned taken_in_wmdm = 0;
  unsigned taken_in_icons = 0;
  std::string value;

  bool Has(Flag flag) const { return (flags & flag) != 0; }
  bool Has(FileFlag flag) const { return (file_flags & flag) != 0; }
};

Script Parse(const std::uint8_t* data, std::size_t size) {
  const auto byte = [&](std::size_t i) -> DWORD {
    return i < size ? data[i] : 0u;
  };
  Script script;
  script.flags = byte(0);
  script.reported_size = byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
  script.file_flags = byte(5);
  const auto taken = [](DWORD count) {
    return count == 255 ? kStagingTries + 1 : count % 8;
  };
  script.taken_in_wmdm = taken(byte(6));
  script.taken_in_icons = taken(byte(7));
  if (size > kHeaderSize) {
    script.value.assign(reinterpret_cast<const char*>(data) + kHeaderSize,
                        size - kHeaderSize);
  }
  return script;
}

void Arrange(const Script& script) {
  fake_platform::Reset();
  fake_platform::RegistryScript& registry = fake_platform::Registry();
  if (script.Has(kKeyMissing)) registry.open_status = ERROR_FILE_NOT_FOUND;
  if (script.Has(kReadFails)) registry.query_status = ERROR_ACCESS_DENIED;
  registry.value = script.value;
  registry.terminate_if_room = script.Has(kTerminateIfRoom);
  registry.override_reported_size = script.Has(kLieAboutSize);
  registry.reported_size = script.reported_size;
  if (script.Has(kFoldersFail)) {
    fake_platform::FailEvery(Function::kCreateDirectoryA);
  }
  if (script.Has(kCopiesFail)) fake_platform::FailEvery(Function::kCopyFileA);
  if (script.Has(kStagingFails)) {
    fake_platform::FailEvery(Function::kGetTempFileNameA);
  }
  if (script.Has(kMovesFail)) fake_platform::FailEvery(Function::kMoveFileExA);
  // A copy that fails before it makes anything fails so whatever else is
  // scripted.
  if (script.Has(kCopiesBreak) && !script.Has(kCopiesFail)) {
    fake_platform::FailEveryMidway(kPartialCopyError);
  }
  if (script.Has(kClearsFail)) {
    fake_platform::FailEvery(Function::kSetFileAttributesA);
  }
  if (script.Has(kDeletesFail)) fake_platform::FailEvery(Function::kDeleteFileA);
}

std::string StagingName(unsigned number) {
  char name[16];
  std::snprintf(name, sizeof name, "\\pd%x.tmp", number);
  return name;
}

// The staging names taken before the run, in the two folders that get files.
std::set<std::string> TakenNames(const Script& script, const std::string& host) {
  std::set<std::string> taken;
  const std::string wmdm = host + "\\Plugins\\Portable2004\\WMDM";
  for (unsigned number = 1; number <= script.taken_in_wmdm; ++number) {
    taken.insert(wmdm + StagingName(number));
  }
  for (unsigned number = 1; number <= script.taken_in_icons; ++number) {
    taken.insert(wmdm + "\\Icons" + StagingName(number));
  }
  return taken;
}

// What a target that exists reports, or INVALID_FILE_ATTRIBUTES.
DWORD TargetAttributes(const Script& script) {
  if (script.Has(kTargetsReadOnly)) return 0x21;  // read-only, archive
  if (script.Has(kTargetsExist)) return 0x20;     // archive
  return INVALID_FILE_ATTRIBUTES;
}

// Gives every target that may be asked about its scripted attributes, and
// plants the taken staging names.
void ArrangeTargets(const Script& script, const std::string& host) {
  for (const std::string& path : TakenNames(script, host)) {
    fake_platform::Plant(path);
  }
  const DWORD attributes = TargetAttributes(script);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  for (const Step& step : kSteps) {
    if (step.payload) {
      fake_platform::SetAttributes(
          host + step.folder + "\\" + step.payload, attributes);
    }
  }
}

// The text that the read's bytes make, or nothing when they make none.
std::optional<std::string> ReadText(const Script& script) {
  if (script.Has(kKeyMissing) || script.Has(kReadFails)) return std::nullopt;
  // Data longer than the buffer: the read says "more data".
  if (script.value.size() > kOfferedSize) return std::nullopt;
  // The buffer as the stand-in leaves it: the data, maybe a NUL it adds, and
  // its scribble over the rest.
  std::string buffer(kOfferedSize, fake_platform::SCRIBBLE);
  buffer.replace(0, script.value.size(), script.value);
  if (script.Has(kTerminateIfRoom) && script.value.size() < kOfferedSize &&
      script.value.find('\0') == std::string::npos) {
    buffer[script.value.size()] = '\0';
  }
  const std::size_t returned =
      script.Has(kLieAboutSize) ? script.reported_size : script.value.size();
  if (returned > kOfferedSize) return std::nullopt;
  const std::string bytes = buffer.substr(0, returned);
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string::npos) return bytes.substr(0, nul);
  // 260 bytes without a NUL leave no room for one.
  if (returned > kLongestPath) return std::nullopt;
  return bytes;
}

bool NamesNoFolder(const std::string& text) {
  return text.empty() || text == "\\" || text == "/";
}

// The host text the lookup must yield, or nothing when it must fail.
std::optional<std::string> ExpectedHostText(const Script& script) {
  const std::optional<std::string> text = ReadText(script);
  if (!text || NamesNoFolder(*text)) return std::nullopt;
  return text;
}

std::uintptr_t Handle(HKEY key) {
  return reinterpret_cast<std::uintptr_t>(key);
}

Call PathCall(Function function, const std::string& path) {
  Call call;
  call.function = function;
  call.text = path;
  return call;
}

// The calls that put `payload` into `folder` through a staging file beside
// the target, given the names that exist (`existing`, kept up to date).
void AddStagedCopy(const Script& script, const std::string& folder,
                   const char* payload, std::set<std::string>* existing,
                   std::vector<Call>* calls) {
  const std::string target = folder + "\\" + payload;
  calls->push_back(PathCall(Function::kGetFileAttributesA, target));
  if (script.Has(kTargetsReadOnly)) return;
  const auto last_error = [&](DWORD error) {
    Call call;
    call.function = Function::kGetLastError;
    call.result = error;
    calls->push_back(call);
  };
  const auto remove = [&](const std::string& staging) {
    Call writable = PathCall(Function::kSetFileAttributesA, staging);
    writable.flags = FILE_ATTRIBUTE_NORMAL;
    calls->push_back(writable);
    calls->push_back(PathCall(Function::kDeleteFileA, staging));
    if (!script.Has(kDeletesFail)) existing->erase(staging);
  };
  for (unsigned number = 1; number <= kStagingTries; ++number) {
    Call temp = PathCall(Function::kGetTempFileNameA, folder);
    temp.source = kStagingPrefix;
    temp.flags = number;
    calls->push_back(temp);
    if (script.Has(kStagingFails)) return;
    const std::string staging = folder + StagingName(number);
    calls->back().made = staging;
    calls->back().result = number;
    Call copy = PathCall(Function::kCopyFileA, staging);
    copy.source = payload;
    copy.fail_if_exists = TRUE;
    calls->push_back(copy);
    // The copy opens its source before it creates its target.
    if (script.Has(kCopiesFail)) return last_error(kCopyError);
    if (existing->count(staging) != 0) {
      last_error(kNameTaken);
      continue;
    }
    existing->insert(staging);
    calls->back().created = true;
    if (script.Has(kCopiesBreak)) {
      last_error(kPartialCopyError);
      return remove(staging);
    }
    Call writable = PathCall(Function::kSetFileAttributesA, staging);
    writable.flags = FILE_ATTRIBUTE_NORMAL;
    calls->push_back(writable);
    if (script.Has(kClearsFail)) return remove(staging);
    Call move = PathCall(Function::kMoveFileExA, target);
    move.source = staging;
    move.flags = MOVEFILE_REPLACE_EXISTING;
    calls->push_back(move);
    if (script.Has(kMovesFail)) return remove(staging);
    existing->erase(staging);
    return;
  }
}

std::vector<Call> ExpectedCalls(const Script& script,
                                const std::optional<std::string>& host) {
  std::vector<Call> calls;
  Call error_mode;
  error_mode.function = Function::kSetErrorMode;
  error_mode.flags = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
  calls.push_back(error_mode);
  Call open = PathCall(Function::kRegOpenKeyExA, kHostKey);
  open.key = Handle(HKEY_LOCAL_MACHINE);
  open.options = 0;
  open.access = 1;  // KEY_QUERY_VALUE and nothing else
  calls.push_back(open);
  if (script.Has(kKeyMissing)) return calls;

  Call query = PathCall(Function::kRegQueryValueExA, kHostValue);
  query.key = Handle(fake_platform::OpenedKey());
  query.offered_size = kOfferedSize;
  calls.push_back(query);
  // Closed right after the read, whatever it gave, before any file call.
  Call close;
  close.function = Function::kRegCloseKey;
  close.key = Handle(fake_platform::OpenedKey());
  calls.push_back(close);
  if (!host) return calls;

  std::set<std::string> existing = TakenNames(script, *host);
  for (const Step& step : kSteps) {
    const std::string folder = *host + step.folder;
    if (!step.payload) {
      if (folder.size() <= kLongestPath) {
        calls.push_back(PathCall(Function::kCreateDirectoryA, folder));
      }
    } else if (folder.size() + 1 + std::string(step.payload).size() <=
               kLongestPath) {
      AddStagedCopy(script, folder, step.payload, &existing, &calls);
    }
  }
  return calls;
}

bool IsFileCall(const Call& call) {
  return call.function != Function::kSetErrorMode &&
         call.function != Function::kRegOpenKeyExA &&
         call.function != Function::kRegQueryValueExA &&
         call.function != Function::kRegCloseKey;
}

// What the run did with the staging files, judged from its calls alone: it
// must never copy over a file, nor set the attributes of or delete a name
// that it did not make, and every staging file it made must be moved into
// place or removed later on, in the folder of its target and no longer
// than it.
const char* StagingFault(const std::vector<Call>& calls) {
  std::set<std::string> made;
  std::string target;  // the file being put in place
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    switch (call.function) {
      case Function::kGetFileAttributesA:
        target = call.text;
        break;
      case Function::kGetTempFileNameA:
        if (call.result != 0 &&
            (call.made.size() > target.size() ||
             call.made.compare(0, call.text.size() + 1, call.text + "\\") != 0)) {
          return "a staging file outgrew its target or left its folder";
        }
        break;
      case Function::kCopyFileA:
        if (!call.fail_if_exists) return "a copy may overwrite what is there";
        if (call.created) made.insert(call.text);
        break;
      case Function::kSetFileAttributesA:
      case Function::kDeleteFileA:
        if (made.count(call.text) == 0) {
          return "a name the run did not make was changed or deleted";
        }
        break;
      case Function::kMoveFileExA:
        if (call.result != 0) made.erase(call.source);
        break;
      default:
        break;
    }
    if (call.function == Function::kDeleteFileA) made.erase(call.text);
  }
  return made.empty() ? nullptr : "a staging file was left behind";
}

bool Same(const Call& a, const Call& b) {
  return a.function == b.function && a.key == b.key && a.text == b.text &&
         a.terminated == b.terminated && a.source == b.source &&
         a.source_terminated == b.source_terminated && a.options == b.options &&
         a.access == b.access && a.offered_size == b.offered_size &&
         a.reserved_null == b.reserved_null && a.type_null == b.type_null &&
         a.security_null == b.security_null &&
         a.fail_if_exists == b.fail_if_exists && a.flags == b.flags &&
         a.made == b.made && a.created == b.created &&
         (a.function != Function::kGetLastError || a.result == b.result);
}

// One call per line, bytes outside printable ASCII escaped.
void PrintCalls(const char* title, const std::vector<Call>& calls) {
  std::fprintf(stderr, "%s:\n", title);
  for (const Call& call : calls) {
    std::fputs("  ", stderr);
    for (const char c : fake_platform::Describe(call)) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F) {
        std::fputc(u, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", u);
      }
    }
    std::fputc('\n', stderr);
  }
}

[[noreturn]] void Fail(const char* what, int status, int expected_status,
                       const std::vector<Call>& expected) {
  std::fprintf(stderr, "lookup fuzzer: %s (exit status %d, expected %d)\n",
               what, status, expected_status);
  PrintCalls("expected calls", expected);
  PrintCalls("actual calls", fake_platform::Calls());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Script script = Parse(data, size);
  Arrange(script);
  const std::optional<std::string> read_text = ReadText(script);
  if (read_text) ArrangeTargets(script, *read_text);
  const int status = RunDeployment();

  const std::optional<std::string> host = ExpectedHostText(script);
  const std::vector<Call> expected = ExpectedCalls(script, host);
  const int expected_status = host ? EXIT_DEPLOYED : EXIT_HOST_NOT_FOUND;
  const std::vector<Call>& calls = fake_platform::Calls();

  for (const Call& call : calls) {
    if (!call.terminated || !call.source_terminated) {
      Fail("a string reached the platform with no NUL within MAX_PATH bytes",
           status, expected_status, expected);
    }
  }
  if (status != expected_status) {
    Fail("wrong exit status", status, expected_status, expected);
  }
  const auto closes = std::count_if(
      calls.begin(), calls.end(),
      [](const Call& c) { return c.function == Function::kRegCloseKey; });
  if (closes != (script.Has(kKeyMissing) ? 0 : 1)) {
    Fail("RegCloseKey not called exactly once after a successful open", status,
         expected_status, expected);
  }
  if (read_text && NamesNoFolder(*read_text) &&
      std::any_of(calls.begin(), calls.end(), IsFileCall)) {
    Fail("a host text that names no folder reached the file system", status,
         expected_status, expected);
  }
  if (const char* fault = StagingFault(calls)) {
    Fail(fault, status, expected_status, expected);
  }
  if (!std::equal(calls.begin(), calls.end(), expected.begin(), expected.end(),
                  Same)) {
    Fail("the platform calls differ from the expected ones", status,
         expected_status, expected);
  }
  return 0;
}
