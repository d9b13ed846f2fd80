#include "tests/support/expected_deployment.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Each step's folder and path below the host folder, and for a file step
// the name of its folder as Faults names it, worked out once from STEPS:
// the model runs for every fuzz input.
struct StepPaths {
  std::string folder;
  std::string path;
  std::string target_folder;
};

struct WorkedOut {
  std::vector<StepPaths> steps;
  std::vector<std::string> target_folders;
};

const WorkedOut& Paths() {
  static const WorkedOut worked_out = [] {
    WorkedOut paths;
    std::string folder;
    for (const Step& step : STEPS) {
      if (!step.file) folder += std::string("\\") + step.name;
      const std::string own = folder.substr(folder.rfind('\\') + 1);
      paths.steps.push_back(
          {folder, step.file ? folder + "\\" + step.name : folder, step.file ? own : ""});
      std::vector<std::string>& targets = paths.target_folders;
      if (step.file && std::find(targets.begin(), targets.end(), own) == targets.end()) {
        targets.push_back(own);
      }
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

const std::string& TargetFolderName(const Step& step) {
  return PathsOf(step).target_folder;
}

// Every file and folder that `faults` names must be one of the model's,
// or the fault would never happen and its case would pass on a run
// without it.
void CheckNames(const Faults& faults) {
  for (const auto& file : faults.files) {
    if (std::none_of(std::begin(STEPS), std::end(STEPS), [&](const Step& step) {
          return step.file && file.first == step.name;
        })) {
      NoSuch("payload file", file.first);
    }
  }
  const std::vector<std::string>& targets = TargetFolders();
  for (const auto& folder : faults.folders) {
    if (std::find(targets.begin(), targets.end(), folder.first) == targets.end()) {
      NoSuch("folder that receives a file named", folder.first);
    }
  }
}

// Copies, not references: the faults of a step live in `faults`, and a
// reference returned through a name made for the call would outlive it.
FileFaults For(const Faults& faults, const Step& step) {
  const auto found = faults.files.find(step.name);
  return found != faults.files.end() ? found->second : faults.every_file;
}

FolderFaults ForFolder(const Faults& faults, const Step& step) {
  const auto found = faults.folders.find(TargetFolderName(step));
  return found != faults.folders.end() ? found->second : faults.every_folder;
}

Call PathCall(Function function, const std::string& path) {
  Call call;
  call.function = function;
  call.text = path;
  return call;
}

Call Numbered(Function function, DWORD value) {
  Call call;
  call.function = function;
  call.flags = value;
  return call;
}

std::uintptr_t Handle(HKEY key) { return reinterpret_cast<std::uintptr_t>(key); }

std::string StagingPath(const std::string& folder, unsigned number) {
  return fake_platform::StagingPath(folder, STAGING_PREFIX, number);
}

// The calls that put `payload` into `folder`, given the staging names that
// exist (`existing`, kept up to date).
void AddStagedCopy(const std::string& folder, const char* payload,
                   const FileFaults& file, const FolderFaults& in_folder,
                   std::set<std::string>* existing, std::vector<Call>* calls) {
  const std::string target = folder + "\\" + payload;
  calls->push_back(PathCall(Function::kGetFileAttributesA, target));
  calls->back().result = file.target_attributes;
  if (file.target_attributes != INVALID_FILE_ATTRIBUTES &&
      (file.target_attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return;
  }
  const auto last_error = [&](DWORD error) {
    Call call;
    call.function = Function::kGetLastError;
    call.result = error;
    calls->push_back(call);
  };
  const auto clear = [&](const std::string& staging) {
    Call writable = PathCall(Function::kSetFileAttributesA, staging);
    writable.flags = FILE_ATTRIBUTE_NORMAL;
    calls->push_back(writable);
  };
  const auto remove = [&](const std::string& staging) {
    clear(staging);
    calls->push_back(PathCall(Function::kDeleteFileA, staging));
    if (!in_folder.deletes_fail) existing->erase(staging);
  };
  for (unsigned number = 1; number <= STAGING_TRIES; ++number) {
    Call temp = PathCall(Function::kGetTempFileNameA, folder);
    temp.source = STAGING_PREFIX;
    temp.flags = number;
    calls->push_back(temp);
    if (in_folder.staging_fails) return;
    const std::string staging = StagingPath(folder, number);
    calls->back().made = staging;
    calls->back().result = number;
    Call copy = PathCall(Function::kCopyFileA, staging);
    copy.source = payload;
    copy.fail_if_exists = TRUE;
    calls->push_back(copy);
    // The copy opens its source before it creates its target.
    if (file.copy_error != 0) return last_error(file.copy_error);
    if (existing->count(staging) != 0) {
      last_error(NAME_TAKEN);
      continue;
    }
    existing->insert(staging);
    calls->back().created = true;
    if (file.break_error != 0) {
      last_error(file.break_error);
      if (IsPartialCopyError(file.break_error)) remove(staging);
      return;
    }
    clear(staging);
    if (in_folder.clears_fail) return remove(staging);
    Call move = PathCall(Function::kMoveFileExA, target);
    move.source = staging;
    move.flags = MOVEFILE_REPLACE_EXISTING;
    calls->push_back(move);
    if (file.move_fails) return remove(staging);
    existing->erase(staging);
    return;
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
  std::string buffer(OFFERED_SIZE, fake_platform::SCRIBBLE);
  buffer.replace(0, registry.value.size(), registry.value);
  if (registry.terminate_if_room && registry.value.size() < OFFERED_SIZE &&
      registry.value.find('\0') == std::string::npos) {
    buffer[registry.value.size()] = '\0';
  }
  const std::size_t returned =
      registry.reported_size ? *registry.reported_size : registry.value.size();
  if (returned > OFFERED_SIZE) return std::nullopt;
  const std::string bytes = buffer.substr(0, returned);
  const std::size_t nul = bytes.find('\0');
  std::string text = nul != std::string::npos ? bytes.substr(0, nul) : bytes;
  // 260 bytes without a NUL leave no room for one.
  if (nul == std::string::npos && returned > LONGEST_PATH) return std::nullopt;
  // An empty text or a lone separator names no folder.
  if (text.empty() || text == "\\" || text == "/") return std::nullopt;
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
  for (const Step& step : STEPS) {
    if (!step.file) continue;
    const std::string folder = *host + FolderOf(step);
    const std::string target = *host + PathOf(step);
    const FileFaults file = For(faults, step);
    const FolderFaults in_folder = ForFolder(faults, step);
    if (file.target_attributes != INVALID_FILE_ATTRIBUTES) {
      fake_platform::SetAttributes(target, file.target_attributes);
    }
    if (file.copy_error != 0) {
      fake_platform::Fail(Function::kCopyFileA, step.name, file.copy_error);
    } else if (file.break_error != 0) {
      fake_platform::FailMidway(step.name, file.break_error);
    }
    if (file.move_fails) fake_platform::Fail(Function::kMoveFileExA, target);
    if (in_folder.staging_fails) {
      fake_platform::Fail(Function::kGetTempFileNameA, folder);
    }
    // Only the names a fault needs: this runs for every fuzz input.
    const bool names_fail = in_folder.clears_fail || in_folder.deletes_fail;
    const unsigned names = names_fail ? STAGING_TRIES + 1 : in_folder.taken;
    for (unsigned number = 1; number <= names; ++number) {
      const std::string staging = StagingPath(folder, number);
      if (number <= in_folder.taken) fake_platform::Plant(staging);
      if (in_folder.clears_fail) {
        fake_platform::Fail(Function::kSetFileAttributesA, staging);
      }
      if (in_folder.deletes_fail) fake_platform::Fail(Function::kDeleteFileA, staging);
    }
  }
}

std::vector<Call> Deployment(const std::string& host, const Faults& faults) {
  CheckNames(faults);
  std::vector<Call> calls;
  std::set<std::string> existing;
  for (const Step& step : STEPS) {
    if (!step.file) continue;
    const unsigned taken = ForFolder(faults, step).taken;
    for (unsigned number = 1; number <= taken; ++number) {
      existing.insert(StagingPath(host + FolderOf(step), number));
    }
  }
  const std::string fit = StepsThatFit(host.size());
  for (const Step& step : STEPS) {
    if (fit.find(step.letter) == std::string::npos) continue;
    const std::string folder = host + FolderOf(step);
    if (!step.file) {
      calls.push_back(PathCall(Function::kCreateDirectoryA, folder));
      calls.back().result = faults.folders_fail ? FALSE : TRUE;
      continue;
    }
    AddStagedCopy(folder, step.name, For(faults, step), ForFolder(faults, step),
                  &existing, &calls);
  }
  return calls;
}

std::vector<Call> Run(const Registry& registry, const Faults& faults) {
  std::vector<Call> calls = {Numbered(
      Function::kSetErrorMode, SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)};
  Call open = PathCall(Function::kRegOpenKeyExA, HOST_KEY);
  open.key = Handle(HKEY_LOCAL_MACHINE);
  open.access = 1;  // KEY_QUERY_VALUE and nothing else
  calls.push_back(open);
  if (registry.key_missing) return calls;
  Call query = PathCall(Function::kRegQueryValueExA, HOST_VALUE);
  query.key = Handle(fake_platform::OpenedKey());
  query.offered_size = OFFERED_SIZE;
  calls.push_back(query);
  // Closed right after the read, whatever it gave, before any file call.
  Call close;
  close.function = Function::kRegCloseKey;
  close.key = Handle(fake_platform::OpenedKey());
  calls.push_back(close);
  if (const std::optional<std::string> host = HostText(registry)) {
    for (Call& call : Deployment(*host, faults)) calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> Describe(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& call : calls) lines.push_back(fake_platform::Describe(call));
  return lines;
}

}  // namespace expected
