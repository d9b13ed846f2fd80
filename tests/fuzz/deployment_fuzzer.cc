// Fuzz target: the whole run (the host folder lookup, then the folder chain
// and the staged copies) against the stand-in platform, with the registry's
// answer, the file calls' failures, the staging names already taken, what
// is at each folder of the chain and at each target (a folder, a link, a
// file), and a second actor racing the run taken from the input. Without
// the actor, the run must make exactly the calls of the model in
// tests/support/expected_deployment.h, which works them out from the rules
// alone. Beside that, and with the actor too, rules are checked on the calls
// themselves, so that they hold even where the model and the program were to
// agree on a mistake: every string reaching the platform is whole and
// terminated, the key is closed once when it was opened, a lookup that
// fails touches no file, no copy may overwrite, every staging file the run
// made is moved into place or removed, no name the run did not make has its
// attributes set or is deleted (but a target it has just renamed a file
// to), no staging file leaves its folder or outgrows its target or is
// renamed before it was written through to the disk, each folder made is
// looked at before anything goes into it, nothing reaches into or below a
// folder of the chain that is a link or no folder, nor below one that is not
// held open and checked through that handle at the time, the chain is let
// go of innermost first, every handle is closed once and no call takes one
// that is not open, and no target that is read-only, a folder or a link is
// replaced. The actor's race adds two more, judged on the stand-in's own
// state: no call reaches below a folder that something else took the place
// of after the run checked it, and no target or staging name is left
// standing for the actor's file.
//
// Input layout (bytes past the end read as zero, so every input is valid):
//   byte 0      flags (Flag below)
//   bytes 1-4   the size the read reports, little-endian, with kLieAboutSize
//   byte 5      file flags (FileFlag below)
//   bytes 6-    one byte for each folder that receives a file, in the
//               model's order: how many staging names are taken there
//               (pd1.tmp on), modulo 8; 255 takes more than every name
//               tried (which makes a run slow, so it is kept for one value)
//   then        one byte: what is at each target's name before the run,
//               modulo 8 (TARGETS below)
//   then        4 bytes: what is at each folder of the chain before the
//               run, two bits a folder in the model's order, outermost in
//               the lowest (PLANTED below)
//   then        one byte: the lookup's and the placed files' faults
//               (LookupFlag below)
//   then        one byte: the folder whose hold fails, plus one, in the low
//               four bits, and the one whose check through the handle
//               fails, plus one, in the high four (0: none)
//   then        3 bytes: the actor: the call it acts before, little-endian
//               in two bytes, then what it does in the low three bits
//               (ACTIONS below) and the folder it acts on in the high four,
//               by the chain's order
//   then        the value's bytes exactly as stored
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "entry/exit_status.h"
#include "entry/run.h"
#include "tests/support/expected_deployment.h"
#include "tests/support/fake_platform.h"

namespace {

using fake_platform::Call;
using fake_platform::Function;

enum Flag : std::uint8_t {
  kKeyMissing = 0x01,
  kReadFails = 0x02,
  kTerminateIfRoom = 0x04,
  kLieAboutSize = 0x08,
  kFoldersFail = 0x10,
  // Copies fail before they make anything, as when the source is missing.
  kCopiesFail = 0x20,
  // With kCopiesBreak: they break off past the size limit, not on a full
  // disk.
  kBreakPastLimit = 0x40,
};

enum FileFlag : std::uint8_t {
  kStagingFails = 0x01,
  kMovesFail = 0x02,
  kFlushesFail = 0x04,
  // Copies make their target and fail partway.
  kCopiesBreak = 0x10,
  kClearsFail = 0x20,
  kDeletesFail = 0x40,
};

enum LookupFlag : std::uint8_t {
  // The low two bits: what the check after a rename finds (PLACED).
  kPlacedMask = 0x03,
  kBinaryValue = 0x10,
  kDoubleByte = 0x20,
  // The registry keeps a text whose narrow form differs from the value's
  // bytes: a close match.
  kCloseMatch = 0x40,
  kWideReadFails = 0x80,
};

constexpr expected::FileFaults::Placed PLACED[] = {
    expected::FileFaults::Placed::kOwnFile, expected::FileFaults::Placed::kSecondName,
    expected::FileFaults::Placed::kReparsePoint, expected::FileFaults::Placed::kCannotOpen};
constexpr fake_platform::Action ACTIONS[] = {
    fake_platform::Action::kNone,      fake_platform::Action::kRenameAway,
    fake_platform::Action::kPutLink,   fake_platform::Action::kPutFolder,
    fake_platform::Action::kSwapStaging, fake_platform::Action::kNone,
    fake_platform::Action::kNone,      fake_platform::Action::kNone};

constexpr std::size_t kTakenAt = 6;
// What GetFileAttributesA reports for the targets: nothing there, an
// ordinary file (replaced like a missing one), a read-only one, a hidden
// system file, a folder, a link to a folder, a link to a file and a
// read-only link.
constexpr DWORD TARGETS[] = {INVALID_FILE_ATTRIBUTES, 0x20, 0x21, 0x26,
                             0x10, 0x410, 0x420, 0x421};
// What is at a folder of the chain before the run: nothing (the run makes
// it), a folder already, a link to a folder, a file.
constexpr DWORD PLANTED[] = {INVALID_FILE_ATTRIBUTES, 0x10, 0x410, 0x20};

struct Script {
  expected::Registry registry;
  expected::Faults faults;
  std::size_t act_before = 0;
  fake_platform::Action action = fake_platform::Action::kNone;
  // The folder of the chain it acts on, by its place there.
  std::size_t act_on = 0;
};

// The folder steps of the model, outermost first.
const std::vector<const expected::Step*>& Chain() {
  static const std::vector<const expected::Step*> chain = [] {
    std::vector<const expected::Step*> folders;
    for (const expected::Step& step : expected::STEPS) {
      if (!step.file) folders.push_back(&step);
    }
    return folders;
  }();
  return chain;
}

Script Parse(const std::uint8_t* data, std::size_t size) {
  const auto byte = [&](std::size_t i) -> DWORD {
    return i < size ? data[i] : 0u;
  };
  const auto flag = [&](std::size_t i, unsigned bit) {
    return (byte(i) & bit) != 0;
  };
  static const std::vector<std::string> targets = expected::TargetFolders();
  const std::size_t targets_at = kTakenAt + targets.size();
  const std::size_t planted_at = targets_at + 1;
  const std::size_t lookup_at = planted_at + 4;
  const std::size_t holds_at = lookup_at + 1;
  const std::size_t actor_at = holds_at + 1;
  const std::size_t header_size = actor_at + 3;
  Script script;
  expected::Registry& registry = script.registry;
  registry.key_missing = flag(0, kKeyMissing);
  registry.read_fails = flag(0, kReadFails);
  registry.terminate_if_room = flag(0, kTerminateIfRoom);
  if (flag(0, kLieAboutSize)) {
    registry.reported_size =
        byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
  }
  if (size > header_size) {
    registry.value.assign(reinterpret_cast<const char*>(data) + header_size,
                          size - header_size);
  }
  registry.type = flag(lookup_at, kBinaryValue) ? REG_BINARY : REG_SZ;
  registry.double_byte = flag(lookup_at, kDoubleByte);
  registry.wide_read_fails = flag(lookup_at, kWideReadFails);
  if (flag(lookup_at, kCloseMatch)) {
    // The stored text with its first character from 0x80 on, or else its
    // last, changed to another one, as the narrow read gives a close match.
    std::u16string stored;
    fake_platform::Widen(registry.double_byte ? fake_platform::CodePage::kDoubleByte
                                              : fake_platform::CodePage::kSingleByte,
                         registry.value, &stored);
    std::size_t end = std::min(stored.find(u'\0'), stored.size());
    std::size_t at = end;
    for (std::size_t i = 0; i < end && at == end; ++i) {
      if (stored[i] >= 0x80) at = i;
    }
    if (at == end && end > 0) at = end - 1;
    if (at < end) stored[at] = static_cast<char16_t>(stored[at] + 0x100);
    registry.stored = stored;
  }

  expected::Faults& faults = script.faults;
  faults.folders_fail = flag(0, kFoldersFail);
  expected::FileFaults& file = faults.every_file;
  // A copy that fails before it makes anything fails so whatever else is
  // scripted.
  if (flag(0, kCopiesFail)) {
    file.copy_error = ERROR_ACCESS_DENIED;
  } else if (flag(5, kCopiesBreak)) {
    file.break_error = flag(0, kBreakPastLimit) ? ERROR_GEN_FAILURE : ERROR_DISK_FULL;
  }
  file.move_fails = flag(5, kMovesFail);
  file.placed = PLACED[byte(lookup_at) & kPlacedMask];
  expected::FolderFaults& folder = faults.every_folder;
  folder.staging_fails = flag(5, kStagingFails);
  folder.clears_fail = flag(5, kClearsFail);
  folder.deletes_fail = flag(5, kDeletesFail);
  folder.flushes_fail = flag(5, kFlushesFail);
  const auto taken = [](DWORD count) {
    return count == 255 ? expected::STAGING_TRIES + 1 : count % 8;
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    faults.folders[targets[i]] = folder;
    faults.folders[targets[i]].taken = taken(byte(kTakenAt + i));
  }
  file.target_attributes = TARGETS[byte(targets_at) % 8];
  const DWORD planted = byte(planted_at) | byte(planted_at + 1) << 8 |
                        byte(planted_at + 2) << 16 | byte(planted_at + 3) << 24;
  unsigned shift = 0;
  for (const expected::Step& step : expected::STEPS) {
    if (step.file) continue;
    // A folder that receives no file takes no staging faults (the model
    // refuses them there), only what is planted at it. Sixteen folders at
    // most take their kinds from the input.
    faults.folders[step.name].planted =
        shift < 32 ? PLANTED[(planted >> shift) & 3] : INVALID_FILE_ATTRIBUTES;
    shift += 2;
  }
  const std::size_t hold_fails = byte(holds_at) & 0xF;
  const std::size_t check_fails = byte(holds_at) >> 4;
  for (std::size_t i = 0; i < Chain().size(); ++i) {
    expected::FolderFaults& in = faults.folders[Chain()[i]->name];
    in.hold_fails = hold_fails == i + 1;
    in.check_fails = check_fails == i + 1;
  }
  script.act_before = byte(actor_at) | byte(actor_at + 1) << 8;
  script.action = ACTIONS[byte(actor_at + 2) & 7];
  script.act_on = (byte(actor_at + 2) >> 4) % Chain().size();
  return script;
}

bool IsFileCall(const Call& call) {
  return call.function != Function::kSetErrorMode &&
         call.function != Function::kRegOpenKeyExA &&
         call.function != Function::kRegQueryValueExA &&
         call.function != Function::kRegQueryValueExW &&
         call.function != Function::kRegCloseKey &&
         call.function != Function::kMultiByteToWideChar &&
         call.function != Function::kIsDBCSLeadByte;
}

bool Opened(const Call& call) {
  return call.function == Function::kCreateFileA && call.result != 0xFFFFFFFFu;
}

bool Below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}

bool PlainFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// What the run did with the staging files, judged from its calls alone: it
// must never copy over a file, nor set the attributes of or delete a name
// that it did not make, and every staging file it made must be moved into
// place or removed later on, in the folder of its target and no longer
// than it.
const char* StagingFault(const std::vector<Call>& calls) {
  // The staging files made and not yet moved or removed: a few at most, by
  // the calls that made them.
  std::vector<const std::string*> made;
  const auto find = [&](const std::string& path) {
    return std::find_if(made.begin(), made.end(),
                        [&](const std::string* one) { return *one == path; });
  };
  const std::string* target = nullptr;  // the file being put in place
  // The target that the run renamed a file to last, which it may delete
  // again, and the staging files written through to the disk.
  const std::string* placed = nullptr;
  std::vector<const std::string*> flushed;
  for (const Call& call : calls) {
    switch (call.function) {
      case Function::kGetFileAttributesA:
        target = &call.text;
        break;
      case Function::kGetTempFileNameA:
        if (call.result != 0 &&
            (target == nullptr || call.made.size() > target->size() ||
             !Below(call.made, call.text))) {
          return "a staging file outgrew its target or left its folder";
        }
        break;
      case Function::kCopyFileA:
        if (!call.fail_if_exists) return "a copy may overwrite what is there";
        if (call.created && find(call.text) == made.end()) made.push_back(&call.text);
        break;
      case Function::kSetFileAttributesA:
      case Function::kDeleteFileA: {
        const auto one = find(call.text);
        if (call.function == Function::kDeleteFileA && placed != nullptr &&
            call.text == *placed) {
          break;
        }
        if (one == made.end()) {
          return "a name the run did not make was changed or deleted";
        }
        if (call.function == Function::kDeleteFileA) made.erase(one);
        break;
      }
      case Function::kFlushFileBuffers:
        if (call.result != 0) flushed.push_back(&call.text);
        break;
      case Function::kMoveFileExA:
        if (std::none_of(flushed.begin(), flushed.end(),
                         [&](const std::string* one) { return *one == call.source; })) {
          return "a staging file was renamed before it was written through to the disk";
        }
        if (call.result != 0) {
          const auto one = find(call.source);
          if (one != made.end()) made.erase(one);
          placed = &call.text;
        }
        break;
      default:
        break;
    }
  }
  return made.empty() ? nullptr : "a staging file was left behind";
}

// What the run did below the host folder, judged from its calls alone: each
// folder it makes it then looks at, and once that shows anything but a
// plain folder (a link, a file, nothing), no call reaches into or below it;
// a target that is read-only, a folder or a reparse point is never staged
// for, nor replaced.
const char* LinkFault(const std::vector<Call>& calls) {
  std::vector<const std::string*> shut;  // folders nothing may reach into
  bool kept = false;  // the target last looked at must stay as it is
  const std::string* made = nullptr;  // the folder made by the call before
  for (const Call& call : calls) {
    for (const std::string* folder : shut) {
      if (call.text == *folder || Below(call.text, *folder) ||
          Below(call.source, *folder)) {
        return "a call reached into or below a link or something not a folder";
      }
    }
    if (made != nullptr) {
      if (call.function != Function::kGetFileAttributesA || call.text != *made) {
        return "a folder was made and not looked at right after";
      }
      if (!PlainFolder(call.result)) shut.push_back(&call.text);
      made = nullptr;
      kept = false;
      continue;
    }
    switch (call.function) {
      case Function::kCreateDirectoryA:
        made = &call.text;
        break;
      case Function::kGetFileAttributesA:
        kept = call.result != INVALID_FILE_ATTRIBUTES &&
               (call.result & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                               FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
        break;
      case Function::kGetTempFileNameA:
      case Function::kMoveFileExA:
        if (kept) {
          return "a target that is read-only, a folder or a link was replaced";
        }
        break;
      default:
        break;
    }
  }
  return made == nullptr ? nullptr : "a folder was made and not looked at";
}

// What the run held of the chain below `host`, judged from its calls alone:
// nothing reaches below a folder of the chain unless the folder is held at
// that moment by a handle opened on the folder itself (no link followed),
// with data access and without sharing it for deleting, and checked through
// that handle; the folders are let go of innermost first; every handle is
// closed once, and no call takes one that is not open.
const char* HoldFault(const std::vector<Call>& calls, const std::string& host) {
  struct Folder {
    std::string path;
    bool opened = false;
    bool checked = false;
  };
  std::vector<Folder> chain;
  for (const expected::Step* step : Chain()) chain.push_back({host + expected::FolderOf(*step)});
  std::size_t open = 0;
  for (const Call& call : calls) {
    if (!call.handle_open) return "a call took a handle that was not open";
    if (Opened(call)) ++open;
    if (call.function == Function::kCloseHandle) --open;
    for (Folder& folder : chain) {
      if (Below(call.text, folder.path) || Below(call.source, folder.path)) {
        if (!folder.checked) {
          return "a call reached below a folder of the chain that was not held and "
                 "checked through its handle";
        }
        continue;
      }
      if (call.text != folder.path) continue;
      if (Opened(call)) {
        folder.opened = (call.flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 &&
                        (call.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
                        (call.share & FILE_SHARE_DELETE) == 0 &&
                        (call.access & FILE_LIST_DIRECTORY) != 0;
      } else if (call.function == Function::kGetFileInformationByHandle) {
        folder.checked = folder.opened && call.result != 0;
      } else if (call.function == Function::kCloseHandle) {
        if (&folder != &chain.back() && (&folder + 1)->opened) {
          return "a folder of the chain was let go of before one inside it";
        }
        folder.opened = folder.checked = false;
      }
    }
  }
  if (open != 0 || fake_platform::OpenHandles() != 0) return "a handle was left open";
  return nullptr;
}

// What the actor's race did, judged on the stand-in's own state: no call
// reached below a folder that something else took the place of after the
// run checked it, and no target or staging name stands for the actor's
// file at the end (when deletes may succeed: the run removes such a name).
const char* RaceFault(const std::vector<Call>& calls, const Script& script) {
  for (const Call& call : calls) {
    if (call.below_changed_folder) {
      return "a call reached below a folder that changed after the run checked it";
    }
  }
  if (!script.faults.every_folder.deletes_fail && !fake_platform::ForeignNames().empty()) {
    return "a name of the run's own stands for a file it did not make";
  }
  return nullptr;
}

bool Same(const Call& a, const Call& b) {
  return a.function == b.function && a.key == b.key && a.text == b.text &&
         a.terminated == b.terminated && a.source == b.source &&
         a.source_terminated == b.source_terminated && a.options == b.options &&
         a.access == b.access && a.offered_size == b.offered_size &&
         a.reserved_null == b.reserved_null && a.type_null == b.type_null &&
         a.security_null == b.security_null && a.share == b.share &&
         a.creation == b.creation && a.template_null == b.template_null &&
         a.handle_open == b.handle_open &&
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
                       const Script& script) {
  std::fprintf(stderr, "deployment fuzzer: %s (exit status %d, expected %d)\n",
               what, status, expected_status);
  PrintCalls("expected calls", expected::Run(script.registry, script.faults));
  PrintCalls("actual calls", fake_platform::Calls());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Script script = Parse(data, size);
  const std::optional<std::string> host = expected::HostText(script.registry);
  expected::Arrange(script.registry, host, script.faults);
  if (script.action != fake_platform::Action::kNone && host) {
    fake_platform::ActBefore(script.act_before, script.action,
                             *host + expected::FolderOf(*Chain()[script.act_on]));
  }
  const int status = RunDeployment();
  const int expected_status = host ? EXIT_DEPLOYED : EXIT_HOST_NOT_FOUND;
  const std::vector<Call>& calls = fake_platform::Calls();

  for (const Call& call : calls) {
    if (!call.terminated || !call.source_terminated) {
      Fail("a string reached the platform with no NUL within MAX_PATH bytes",
           status, expected_status, script);
    }
  }
  if (status != expected_status) {
    Fail("wrong exit status", status, expected_status, script);
  }
  const auto closes = std::count_if(
      calls.begin(), calls.end(),
      [](const Call& c) { return c.function == Function::kRegCloseKey; });
  if (closes != (script.registry.key_missing ? 0 : 1)) {
    Fail("RegCloseKey not called exactly once after a successful open", status,
         expected_status, script);
  }
  if (!host && std::any_of(calls.begin(), calls.end(), IsFileCall)) {
    Fail("a lookup that found no host folder reached the file system", status,
         expected_status, script);
  }
  if (const char* fault = StagingFault(calls)) {
    Fail(fault, status, expected_status, script);
  }
  if (const char* fault = LinkFault(calls)) {
    Fail(fault, status, expected_status, script);
  }
  if (const char* fault = HoldFault(calls, host.value_or(""))) {
    Fail(fault, status, expected_status, script);
  }
  if (const char* fault = RaceFault(calls, script)) {
    Fail(fault, status, expected_status, script);
  }
  // The race changes what the run finds, which the model does not follow:
  // the rules above judge it alone.
  if (fake_platform::Acted()) {
    fake_platform::Reset();
    return 0;
  }
  // The model's calls one at a time against the program's, none kept.
  std::size_t compared = 0;
  const bool same = expected::Run(script.registry, script.faults, [&](const Call& call) {
    return compared < calls.size() && Same(calls[compared++], call);
  });
  if (!same || compared != calls.size()) {
    Fail("the platform calls differ from the expected ones", status,
         expected_status, script);
  }
  // The stand-in frees what this input scripted before the input ends, so
  // that libFuzzer sees no memory held past it and runs no leak check again.
  fake_platform::Reset();
  return 0;
}
