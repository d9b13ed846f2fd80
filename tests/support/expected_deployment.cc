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
    if (!ReceivesAFile(*folder) &&
        (in.staging_fails || in.clears_fail || in.deletes_fail || in.taken != 0)) {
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
    Call move = PathCall(Function::kMoveFileExA, target);
    move.source.assign(staging);
    move.flags = MOVEFILE_REPLACE_EXISTING;
    Emit(out, std::move(move));
    if (file.move_fails) return remove(staging, number);
    names->left.erase(number);
    return;
  }
}

// The calls of a deployment below `host`, to `out`.
void AddDeployment(const std::string& host, const Faults& faults,
                   Output* out) {
  CheckNames(faults);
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
      // Made where nothing is and creation is allowed; then looked at, and
      // given up with all below it unless it is a plain folder.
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
      made_by = i;
      names[made_by].taken = in_folder.taken;
      continue;
    }
    // A file goes into the folder of the last folder step.
    AddStagedCopy(folder, step.name, For(faults, step), in_folder,
                  &names[made_by], out);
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

std::optional<std::string> HostText(const Registry& registry) {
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
      if (!ReceivesAFile(step)) continue;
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
  // Closed right after the read, whatever it gave, before any file call.
  Call close = fake_platform::NewCall(Function::kRegCloseKey);
  close.key = Handle(fake_platform::OpenedKey());
  Emit(out, std::move(close));
  if (const std::optional<std::string> host = HostText(registry)) {
    AddDeployment(*host, faults, out);
  }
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
