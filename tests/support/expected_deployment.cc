#include "tests/support/expected_deployment.h"

#include <cstdint>
#include <set>

namespace expected {
namespace {

using fake_platform::Call;
using fake_platform::Function;

// Written out here rather than taken from the program, so that a slip in
// the program's own constants shows.
constexpr char HOST_KEY[] = "Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp";
constexpr char HOST_VALUE[] = "AppPath";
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

// The target folder a step's file goes into, as Faults names it.
std::string FolderName(const Step& step) {
  const std::string path = step.path;
  return path.substr(path.rfind('\\') + 1);
}

const FileFaults& For(const Faults& faults, const std::string& file) {
  const auto found = faults.files.find(file);
  return found != faults.files.end() ? found->second : faults.every_file;
}

const FolderFaults& ForFolder(const Faults& faults, const std::string& folder) {
  const auto found = faults.folders.find(folder);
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

const Step STEPS[7] = {
    {'P', "\\Plugins", nullptr},
    {'R', "\\Plugins\\Portable2004", nullptr},
    {'W', "\\Plugins\\Portable2004\\WMDM", nullptr},
    {'L', "\\Plugins\\Portable2004\\WMDM", "Sorvalin.dll"},
    {'I', "\\Plugins\\Portable2004\\WMDM\\Icons", nullptr},
    {'C', "\\Plugins\\Portable2004\\WMDM\\Icons", "Varnostelle_closed.bmp"},
    {'O', "\\Plugins\\Portable2004\\WMDM\\Icons", "Varnostelle_open.bmp"},
};

// The closed bitmap's target (H+55) stops fitting at 205, the open one's
// (H+53) at 207, the library's (H+39) at 221, the Icons folder (H+32) at
// 228, WMDM (H+26) at 234, Portable2004 (H+21) at 239 and Plugins (H+8) at
// 252; the lookup takes host texts of up to 259 bytes.
const LengthBoundary HOST_LENGTH_BOUNDARIES[15] = {
    {204, "PRWLICO"}, {205, "PRWLIO"}, {206, "PRWLIO"}, {207, "PRWLI"},
    {220, "PRWLI"},   {221, "PRWI"},   {227, "PRWI"},   {228, "PRW"},
    {233, "PRW"},     {234, "PR"},     {238, "PR"},     {239, "P"},
    {251, "P"},       {252, ""},       {259, ""},
};

std::string StepsThatFit(std::size_t length) {
  std::string steps;
  for (const Step& step : STEPS) {
    std::size_t path = length + std::string(step.path).size();
    if (step.payload != nullptr) path += 1 + std::string(step.payload).size();
    // Each path extends its parent's, so one that fits implies its parent
    // fitted.
    if (path <= LONGEST_PATH) steps += step.letter;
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
  if (!host) return;
  for (const Step& step : STEPS) {
    if (step.payload == nullptr) continue;
    const std::string folder = *host + step.path;
    const std::string target = folder + "\\" + step.payload;
    // Named, so that the references below are not bound to a temporary.
    const std::string payload = step.payload;
    const std::string folder_name = FolderName(step);
    const FileFaults& file = For(faults, payload);
    const FolderFaults& in_folder = ForFolder(faults, folder_name);
    if (file.target_attributes != INVALID_FILE_ATTRIBUTES) {
      fake_platform::SetAttributes(target, file.target_attributes);
    }
    if (file.copy_error != 0) {
      fake_platform::Fail(Function::kCopyFileA, step.payload, file.copy_error);
    } else if (file.break_error != 0) {
      fake_platform::FailMidway(step.payload, file.break_error);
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
  std::vector<Call> calls;
  std::set<std::string> existing;
  for (const Step& step : STEPS) {
    if (step.payload == nullptr) continue;
    const unsigned taken = ForFolder(faults, FolderName(step)).taken;
    for (unsigned number = 1; number <= taken; ++number) {
      existing.insert(StagingPath(host + step.path, number));
    }
  }
  const std::string fit = StepsThatFit(host.size());
  for (const Step& step : STEPS) {
    if (fit.find(step.letter) == std::string::npos) continue;
    const std::string folder = host + step.path;
    if (step.payload == nullptr) {
      calls.push_back(PathCall(Function::kCreateDirectoryA, folder));
      calls.back().result = faults.folders_fail ? FALSE : TRUE;
      continue;
    }
    AddStagedCopy(folder, step.payload, For(faults, step.payload),
                  ForFolder(faults, FolderName(step)), &existing, &calls);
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
