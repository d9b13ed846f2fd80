#include "tests/support/expected_deployment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>

namespace expected {
namespace {

using fake_platform::Call;
using fake_platform::Function;

constexpr char STAGING_PREFIX[] = "pd";
constexpr DWORD OFFERED_SIZE = 260;  // the whole path buffer
// The wide read's room, and the conversion's: every UTF-16 unit of the
// stored text gives at least one byte of the narrow one.
constexpr DWORD WIDE_OFFERED_SIZE = 520;
constexpr DWORD WIDE_UNITS = 260;
constexpr DWORD MB_ERR_INVALID = 0x8;
// A folder is held with list access, shared for reading and writing only,
// opened as it is (no link followed), as a folder; a staging file is opened
// for writing, and a target for its attributes, the same way.
constexpr DWORD SHARE_READ_WRITE = 0x3;
constexpr DWORD OPEN_THE_ENTRY = 0x00200000;
constexpr DWORD AS_A_FOLDER = 0x02000000;
constexpr DWORD LIST = 0x1;
constexpr DWORD WRITE = 0x40000000;
constexpr DWORD READ_ATTRIBUTES = 0x80;
constexpr std::size_t LONGEST_PATH = 259;
constexpr DWORD NAME_TAKEN = 80;     // ERROR_FILE_EXISTS
// The errors of a copy that broke off once it had made its staging file,
// after which the program removes that file: a full disk, a file past the
// size limit, an I/O error.
constexpr DWORD PARTIAL_COPY_ERRORS[] = {39, 112, 31, 29, 30, 23};

bool IsPartialCopyError(DWORD error) {
  for (const DWORD partial : PARTIAL_COPY_ERRORS) {
    if (error == partial) return true;
  }
  return false;
}

[[noreturn]] void NoSuch(const char* what, const std::string& name) {
  std::fprintf(stderr, "expected_deployment: the model has no %s %s\n", what,
               name.c_str());
  std::abort();
}

// Each step's folder and path below the host folder, the name Faults knows
// its folder by, and for a folder step whether a file goes into it, worked
// out once from STEPS: the model runs for every fuzz input.
struct StepPaths {
  std::string folder;
  std::string path;
  std::string folder_name;
  bool receives = false;
};

struct WorkedOut {
  std::vector<StepPaths> steps;
  std::vector<std::string> target_folders;
};

const WorkedOut& Paths() {
  static const WorkedOut worked_out = [] {
    WorkedOut paths;
    std::string folder;
    std::size_t last_folder = 0;
    for (std::size_t i = 0; i < std::size(STEPS); ++i) {
      const Step& step = STEPS[i];
      if (!step.file) {
        folder += std::string("\\") + step.name;
        last_folder = i;
      }
      const std::string own = folder.substr(folder.rfind('\\') + 1);
      paths.steps.push_back(
          {folder, step.file ? folder + "\\" + step.name : folder, own, false});
      if (!step.file) continue;
      std::vector<std::string>& targets = paths.target_folders;
      if (!paths.steps[last_folder].receives) targets.push_back(own);
      paths.steps[last_folder].receives = true;
    }
    return paths;
  }();
  return worked_out;
}

const StepPaths& PathsOf(const Step& of) {
  for (std::size_t i = 0; i < std::size(STEPS); ++i) {
    if (&STEPS[i] == &of) return Paths().steps[i];
  }
  NoSuch("step", std::string(1, of.letter));
}

bool ReceivesAFile(const Step& folder) { return PathsOf(folder).receives; }

// Every file and folder that `faults` names must be one of the model's,
// or the fault would never happen and its case would pass on a run
// without it: a folder's staging faults and taken names, too, need a folder
// that receives a file.
void CheckNames(const Faults& faults) {
  for (const auto& file : faults.files) {
    if (std::none_of(std::begin(STEPS), std::end(STEPS), [&](const Step& step) {
          return step.file && file.first == step.name;
        })) {
      NoSuch("payload file", file.first);
    }
  }
  for (const auto& named : faults.folders) {
    const Step* folder = nullptr;
    for (const Step& step : STEPS) {
      if (!step.file && named.first == step.name) folder = &step;
    }
    if (folder == nullptr) NoSuch("folder", named.first);
    const FolderFaults& in = named.second;
    if (!ReceivesAFile(*folder) && (in.staging_fails || in.clears_fail ||
                                    in.deletes_fail || in.flushes_fail || in.taken != 0)) {
      NoSuch("folder that receives a file named", named.first);
    }
  }
}

// Copies, not references: the faults of a step live in `faults`, and a
// reference returned through a name made for the call would outlive it.
FileFaults For(const Faults& faults, const Step& step) {
  const auto found = faults.files.find(step.name);
  return found != faults.files.end() ? found->second : faults.every_file;
}

// A folder step's faults, or for a file step those of its folder.
FolderFaults ForFolder(const Faults& faults, const Step& step) {
  const auto found = faults.folders.find(PathsOf(step).folder_name);
  return found != faults.folders.end() ? found->second : faults.every_folder;
}

Call PathCall(Function function, const std::string& path) {
  Call call = fake_platform::NewCall(function);
  call.text.assign(path);
  return call;
}

Call Numbered(Function function, DWORD value) {
  Call call = fake_platform::NewCall(function);
  call.flags = value;
  return call;
}

std::uintptr_t Handle(HKEY key) { return reinterpret_cast<std::uintptr_t>(key); }

// Where the model's calls go: into a list, or one by one to a check, so that
// a run of thousands of calls (every staging name taken) keeps none of them.
struct Output {
  std::vector<Call>* calls = nullptr;
  const std::function<bool(const Call&)>* check = nullptr;
  bool accepted = true;
};

void Emit(Output* out, Call call) {
  if (out->calls != nullptr) {
    out->calls->push_back(std::move(call));
    return;
  }
  if (out->accepted) out->accepted = (*out->check)(call);
  fake_platform::Recycle(std::move(call));
}

Call WithResult(Call call, DWORD result) {
  call.result = result;
  return call;
}

// Opens `path` itself, no link followed, shared for reading and writing.
Call Open(const std::string& path, DWORD access, DWORD flags) {
  Call open = PathCall(Function::kCreateFileA, path);
  open.access = access;
  open.share = SHARE_READ_WRITE;
  open.creation = 3;  // OPEN_EXISTING
  open.flags = OPEN_THE_ENTRY | flags;
  return open;
}

// The staging names of one target folder that exist, by number: pd1.tmp up
// to the number taken before the run, and those the run made and left.
struct StagingNames {
  unsigned taken = 0;
  std::set<unsigned> left;
};

bool Exists(const StagingNames& names, unsigned number) {
  return number <= names.taken || names.left.count(number) != 0;
}

// The calls that put `payload` into `folder`, given the staging names that
// exist there (`names`, kept up to date).
void AddStagedCopy(const std::string& folder, const char* payload,
                   const FileFaults& file, const FolderFaults& in_folder,
                   StagingNames* names, Output* out) {
  const std::string target = folder + "\\" + payload;
  Emit(out, WithResult(PathCall(Function::kGetFileAttributesA, target),
                       file.target_attributes));
  // Read-only, a folder, a reparse point: left as it is.
  constexpr DWORD KEPT = 0x0001 | 0x0010 | 0x0400;
  if (file.target_attributes != INVALID_FILE_ATTRIBUTES &&
      (file.target_attributes & KEPT) != 0) {
    return;
  }
  const auto last_error = [&](DWORD error) {
    Call call = fake_platform::NewCall(Function::kGetLastError);
    call.result = error;
    Emit(out, std::move(call));
  };
  const auto clear = [&](const std::string& staging) {
    Call writable = PathCall(Function::kSetFileAttributesA, staging);
    writable.flags = FILE_ATTRIBUTE_NORMAL;
    Emit(out, std::move(writable));
  };
  const auto remove = [&](const std::string& staging, unsigned number) {
    clear(staging);
    Emit(out, PathCall(Function::kDeleteFileA, staging));
    if (!in_folder.deletes_fail) names->left.erase(number);
  };
  for (unsigned number = 1; number <= STAGING_TRIES; ++number) {
    Call temp = PathCall(Function::kGetTempFileNameA, folder);
    temp.source.assign(STAGING_PREFIX);
    temp.flags = number;
    if (in_folder.staging_fails) {
      Emit(out, std::move(temp));
      return;
    }
    fake_platform::FormatStagingPath(&temp.made, folder, STAGING_PREFIX, number);
    temp.result = number;
    Call copy = PathCall(Function::kCopyFileA, temp.made);
    copy.source.assign(payload);
    copy.fail_if_exists = TRUE;
    Emit(out, std::move(temp));
    // The copy opens its source before it creates its target.
    if (file.copy_error != 0) {
      Emit(out, std::move(copy));
      return last_error(file.copy_error);
    }
    if (Exists(*names, number)) {
      Emit(out, std::move(copy));
      last_error(NAME_TAKEN);
      continue;
    }
    names->left.insert(number);
    copy.created = true;
    const std::string staging = copy.text;
    Emit(out, std::move(copy));
    if (file.break_error != 0) {
      last_error(file.break_error);
      if (IsPartialCopyError(file.break_error)) remove(staging, number);
      return;
    }
    clear(staging);
    if (in_folder.clears_fail) return remove(staging, number);
    // Written through to the disk before the rename.
    Emit(out, Open(staging, WRITE, 0));
    Emit(out, PathCall(Function::kFlushFileBuffers, staging));
    Emit(out, PathCall(Function::kCloseHandle, staging));
    if (in_folder.flushes_fail) return remove(staging, number);
    Call move = PathCall(Function::kMoveFileExA, target);
    move.source.assign(staging);
    move.flags = MOVEFILE_REPLACE_EXISTING;
    Emit(out, std::move(move));
    if (file.move_fails) return remove(staging, number);
    names->left.erase(number);
    // What the rename put there must be the run's own file, or its name
    // goes again.
    Emit(out, Open(target, READ_ATTRIBUTES, 0));
    if (file.placed != FileFaults::Placed::kCannotOpen) {
      Emit(out, PathCall(Function::kGetFileInformationByHandle, target));
      Emit(out, PathCall(Function::kCloseHandle, target));
    }
    if (file.placed != FileFaults::Placed::kOwnFile) {
      Emit(out, PathCall(Function::kDeleteFileA, target));
    }
    return;
  }
}

// The calls of a deployment below `host`, to `out`.
// The calls that walk the chain below `host`, to `out`, up to the folder
// that ends it, with each folder held on the way in `held`.
void AddChain(const std::string& host, const Faults& faults, Output* out,
              std::vector<std::string>* held) {
  // The staging names in each folder, by the step that makes it.
  StagingNames names[std::size(STEPS)];
  std::size_t made_by = 0;
  std::string folder;
  for (std::size_t i = 0; i < std::size(STEPS); ++i) {
    const Step& step = STEPS[i];
    // Each path extends its parent's, so one that fits implies its parent
    // fitted.
    if (host.size() + PathOf(step).size() > LONGEST_PATH) continue;
    folder.assign(host).append(FolderOf(step));
    const FolderFaults in_folder = ForFolder(faults, step);
    if (!step.file) {
      // Made where nothing is and creation is allowed; then looked at, held
      // and looked at again through the handle, and given up with all below
      // it unless it is a plain folder.
      const bool made =
          in_folder.planted == INVALID_FILE_ATTRIBUTES && !faults.folders_fail;
      Emit(out, WithResult(PathCall(Function::kCreateDirectoryA, folder),
                           made ? TRUE : FALSE));
      const DWORD found = made ? FILE_ATTRIBUTE_DIRECTORY : in_folder.planted;
      Emit(out, WithResult(PathCall(Function::kGetFileAttributesA, folder), found));
      if (found == INVALID_FILE_ATTRIBUTES || (found & 0x0010) == 0 ||
          (found & 0x0400) != 0) {
        return;
      }
      Emit(out, Open(folder, LIST, AS_A_FOLDER));
      if (in_folder.hold_fails) return;
      Emit(out, PathCall(Function::kGetFileInformationByHandle, folder));
      if (in_folder.check_fails) {
        Emit(out, PathCall(Function::kCloseHandle, folder));
        return;
      }
      held->push_back(folder);
      made_by = i;
      names[made_by].taken = in_folder.taken;
      continue;
    }
    // A file goes into the folder of the last folder step.
    AddStagedCopy(folder, step.name, For(faults, step), in_folder,
                  &names[made_by], out);
  }
}

// The calls of a deployment below `host`, to `out`.
void AddDeployment(const std::string& host, const Faults& faults,
                   Output* out) {
  CheckNames(faults);
  std::vector<std::string> held;
  AddChain(host, faults, out, &held);
  // Let go of innermost first.
  for (auto folder = held.rbegin(); folder != held.rend(); ++folder) {
    Emit(out, PathCall(Function::kCloseHandle, *folder));
  }
}

}  // namespace

const Step& StepOf(char letter) {
  for (const Step& step : STEPS) {
    if (step.letter == letter) return step;
  }
  NoSuch("step", std::string(1, letter));
}

const char* Name(char letter) { return StepOf(letter).name; }

const std::string& FolderOf(const Step& step) { return PathsOf(step).folder; }

const std::string& FolderOf(char letter) { return FolderOf(StepOf(letter)); }

const std::string& PathOf(const Step& step) { return PathsOf(step).path; }

const std::vector<std::string>& TargetFolders() { return Paths().target_folders; }

std::size_t LongestHostFor(const Step& step) {
  return LONGEST_PATH - PathOf(step).size();
}

std::vector<std::size_t> HostLengthBoundaries() {
  std::set<std::size_t> lengths = {LONGEST_PATH};
  for (const Step& step : STEPS) {
    lengths.insert(LongestHostFor(step));
    lengths.insert(LongestHostFor(step) + 1);
  }
  return {lengths.begin(), lengths.end()};
}

std::string StepsThatFit(std::size_t length) {
  std::string steps;
  for (const Step& step : STEPS) {
    // Each path extends its parent's, so one that fits implies its parent
    // fitted.
    if (length + PathOf(step).size() <= LONGEST_PATH) steps += step.letter;
  }
  return steps;
}

namespace {

// The text the narrow read gives, taken when it is fully qualified.
std::optional<std::string> NarrowText(const Registry& registry) {
  if (registry.key_missing || registry.read_fails) return std::nullopt;
  // Data longer than the buffer: the read says "more data".
  if (registry.value.size() > OFFERED_SIZE) return std::nullopt;
  // The buffer as the stand-in leaves it: the data, maybe a NUL it adds, and
  // its scribble over the rest.
  char buffer[OFFERED_SIZE];
  std::memset(buffer, fake_platform::SCRIBBLE, sizeof buffer);
  std::memcpy(buffer, registry.value.data(), registry.value.size());
  if (registry.terminate_if_room && registry.value.size() < OFFERED_SIZE &&
      registry.value.find('\0') == std::string::npos) {
    buffer[registry.value.size()] = '\0';
  }
  const std::size_t returned =
      registry.reported_size ? *registry.reported_size : registry.value.size();
  if (returned > OFFERED_SIZE) return std::nullopt;
  const void* const end = std::memchr(buffer, '\0', returned);
  const std::size_t nul =
      end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer)
                     : std::string::npos;
  std::string text(buffer, nul != std::string::npos ? nul : returned);
  // 260 bytes without a NUL leave no room for one.
  if (nul == std::string::npos && returned > LONGEST_PATH) return std::nullopt;
  // Only a full path names a folder: "X:" and a separator, or a share or
  // device path that starts with two separators. Anything else is relative
  // to the current directory or drive.
  const auto separator = [&](std::size_t i) {
    return i < text.size() && (text[i] == '\\' || text[i] == '/');
  };
  const char lower = static_cast<char>(text.empty() ? 0 : text[0] | 0x20);
  const bool drive = lower >= 'a' && lower <= 'z' && text.size() >= 3 &&
                     text[1] == ':' && separator(2);
  if (!drive && !(separator(0) && separator(1))) return std::nullopt;
  return text;
}

fake_platform::CodePage CodePageOf(const Registry& registry) {
  return registry.double_byte ? fake_platform::CodePage::kDoubleByte
                              : fake_platform::CodePage::kSingleByte;
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// What the lookup makes of the registry's answer, step by step.
struct Lookup {
  // The narrow text, when fully qualified: the wide read follows.
  std::optional<std::string> text;
  // The wide read gave the stored value, of a string type: the text goes
  // back to UTF-16 to be compared with it.
  bool compared = false;
  // The bytes from 0x80 on that begin a character of the text, each asked
  // whether it leads a double-byte one, once the text is the stored one.
  std::vector<unsigned char> asked;
  bool found = false;
};

Lookup LookUp(const Registry& registry) {
  Lookup lookup;
  lookup.text = NarrowText(registry);
  if (!lookup.text || registry.wide_read_fails) return lookup;
  const fake_platform::CodePage code_page = CodePageOf(registry);
  const bool string_type = IsStringType(registry.type);
  std::u16string stored;
  if (string_type) {
    if (registry.stored) {
      stored = *registry.stored;
    } else {
      fake_platform::Widen(code_page, registry.value, &stored);
    }
  }
  const std::size_t stored_size =
      string_type ? stored.size() * sizeof(char16_t) : registry.value.size();
  if (stored_size > WIDE_OFFERED_SIZE) return lookup;
  const std::string& text = *lookup.text;
  if (string_type) {
    // The stored text up to its first NUL, or its end, and nothing else.
    lookup.compared = true;
    std::u16string converted;
    if (!fake_platform::Widen(code_page, text, &converted)) return lookup;
    const std::size_t units = converted.size();
    if (units > stored.size() || (units < stored.size() && stored[units] != 0) ||
        stored.compare(0, units, converted) != 0) {
      return lookup;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) continue;
    lookup.asked.push_back(byte);
    // A lead byte takes the next byte with it; as the text's last, it
    // would take the separator appended next.
    if (fake_platform::IsLeadByte(code_page, byte) && ++i == text.size()) return lookup;
  }
  lookup.found = true;
  return lookup;
}

}  // namespace

std::optional<std::string> HostText(const Registry& registry) {
  const Lookup lookup = LookUp(registry);
  if (!lookup.found) return std::nullopt;
  return lookup.text;
}

void Arrange(const Registry& registry, const std::optional<std::string>& host,
             const Faults& faults) {
  fake_platform::Reset();
  fake_platform::RegistryScript& script = fake_platform::Registry();
  if (registry.key_missing) script.open_status = ERROR_FILE_NOT_FOUND;
  if (registry.read_fails) script.query_status = ERROR_ACCESS_DENIED;
  script.value = registry.value;
  script.terminate_if_room = registry.terminate_if_room;
  script.override_reported_size = registry.reported_size.has_value();
  script.reported_size = registry.reported_size.value_or(0);
  script.type = registry.type;
  script.wide_set = registry.stored.has_value();
  script.wide = registry.stored.value_or(std::u16string());
  if (registry.wide_read_fails) script.wide_status = ERROR_ACCESS_DENIED;
  fake_platform::SetCodePage(CodePageOf(registry));
  if (faults.folders_fail) fake_platform::FailEvery(Function::kCreateDirectoryA);
  CheckNames(faults);
  if (!host) return;
  std::string staging;
  std::string folder;
  std::string target;
  for (const Step& step : STEPS) {
    folder.assign(*host).append(FolderOf(step));
    const FolderFaults in_folder = ForFolder(faults, step);
    if (!step.file) {
      if (in_folder.planted != INVALID_FILE_ATTRIBUTES) {
        fake_platform::SetAttributes(folder, in_folder.planted);
      }
      if (in_folder.hold_fails) fake_platform::Fail(Function::kCreateFileA, folder);
      if (in_folder.check_fails) {
        fake_platform::Fail(Function::kGetFileInformationByHandle, folder);
      }
      if (!ReceivesAFile(step)) continue;
      if (in_folder.flushes_fail) {
        fake_platform::FailIn(Function::kFlushFileBuffers, folder);
      }
      // Each folder's staging names once, by the folder: no name is
      // scripted one by one.
      if (in_folder.staging_fails) {
        fake_platform::Fail(Function::kGetTempFileNameA, folder);
      }
      if (in_folder.clears_fail) {
        fake_platform::FailIn(Function::kSetFileAttributesA, folder);
      }
      if (in_folder.deletes_fail) {
        fake_platform::FailIn(Function::kDeleteFileA, folder);
      }
      for (unsigned number = 1; number <= in_folder.taken; ++number) {
        fake_platform::FormatStagingPath(&staging, folder, STAGING_PREFIX, number);
        fake_platform::Plant(staging);
      }
      continue;
    }
    target.assign(*host).append(PathOf(step));
    const FileFaults file = For(faults, step);
    if (file.target_attributes != INVALID_FILE_ATTRIBUTES) {
      fake_platform::SetAttributes(target, file.target_attributes);
    }
    if (file.copy_error != 0) {
      fake_platform::Fail(Function::kCopyFileA, step.name, file.copy_error);
    } else if (file.break_error != 0) {
      fake_platform::FailMidway(step.name, file.break_error);
    }
    if (file.move_fails) fake_platform::Fail(Function::kMoveFileExA, target);
    switch (file.placed) {
      case FileFaults::Placed::kOwnFile:
        break;
      case FileFaults::Placed::kSecondName:
        fake_platform::Placed(target, 0x20, 2);
        break;
      case FileFaults::Placed::kReparsePoint:
        fake_platform::Placed(target, 0x420, 1);
        break;
      case FileFaults::Placed::kCannotOpen:
        fake_platform::Fail(Function::kCreateFileA, target);
        break;
    }
  }
}

std::vector<Call> Deployment(const std::string& host, const Faults& faults) {
  std::vector<Call> calls;
  Output out;
  out.calls = &calls;
  AddDeployment(host, faults, &out);
  return calls;
}

namespace {

void AddRun(const Registry& registry, const Faults& faults, Output* out) {
  Emit(out, Numbered(Function::kSetErrorMode,
                     SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
  Call open = PathCall(Function::kRegOpenKeyExA, HOST_KEY);
  open.key = Handle(HKEY_LOCAL_MACHINE);
  open.access = 1;  // KEY_QUERY_VALUE and nothing else
  Emit(out, std::move(open));
  if (registry.key_missing) return;
  Call query = PathCall(Function::kRegQueryValueExA, HOST_VALUE);
  query.key = Handle(fake_platform::OpenedKey());
  query.offered_size = OFFERED_SIZE;
  Emit(out, std::move(query));
  const Lookup lookup = LookUp(registry);
  if (lookup.text) {
    // The value as the registry keeps it, its type asked for.
    Call stored = PathCall(Function::kRegQueryValueExW, HOST_VALUE);
    stored.key = Handle(fake_platform::OpenedKey());
    stored.type_null = false;
    stored.offered_size = WIDE_OFFERED_SIZE;
    Emit(out, std::move(stored));
  }
  // Closed right after the reads, whatever they gave, before any file call.
  Call close = fake_platform::NewCall(Function::kRegCloseKey);
  close.key = Handle(fake_platform::OpenedKey());
  Emit(out, std::move(close));
  if (lookup.compared) {
    Call widen = PathCall(Function::kMultiByteToWideChar, *lookup.text);
    widen.options = 0;  // CP_ACP
    widen.flags = MB_ERR_INVALID;
    widen.access = static_cast<DWORD>(lookup.text->size());
    widen.offered_size = WIDE_UNITS;
    Emit(out, std::move(widen));
  }
  for (const unsigned char byte : lookup.asked) {
    Emit(out, Numbered(Function::kIsDBCSLeadByte, byte));
  }
  if (lookup.found) AddDeployment(*lookup.text, faults, out);
}

}  // namespace

std::vector<Call> Run(const Registry& registry, const Faults& faults) {
  std::vector<Call> calls;
  Output out;
  out.calls = &calls;
  AddRun(registry, faults, &out);
  return calls;
}

bool Run(const Registry& registry, const Faults& faults,
         const std::function<bool(const Call&)>& check) {
  Output out;
  out.check = &check;
  AddRun(registry, faults, &out);
  return out.accepted;
}

std::vector<std::string> Describe(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& call : calls) lines.push_back(fake_platform::Describe(call));
  return lines;
}

}  // namespace expected
