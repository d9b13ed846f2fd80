#include "tests/support/expected_deployment.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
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

const FileFaults& For(const Faults& faults, const std::string& file) {
  const auto found = faults.files.find(file);
  return found != faults.files.end() ? found->second : faults.every_file;
}

const FolderFaults& ForFolder(const Faults& faults, const std::string& folder) {
  const auto found = faults.folders.find(folder);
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

// Whether the path of `step` fits below a host text of `length` bytes.
bool Fits(std::size_t length, const Step& step) {
  std::size_t path = length + std::strlen(step.path);
  if (step.payload != nullptr) path += 1 + std::strlen(step.payload);
  return path <= LONGEST_PATH;
}

// The calls of a deployment below `host`, to `out`.
void AddDeployment(const std::string& host, const Faults& faults,
                   Output* out) {
  // The staging names in each folder, by the step that makes it.
  StagingNames names[std::size(STEPS)];
  std::size_t made_by = 0;
  std::string folder;
  for (std::size_t i = 0; i < std::size(STEPS); ++i) {
    const Step& step = STEPS[i];
    // Each path extends its parent's, so one that fits implies its parent
    // fitted.
    if (!Fits(host.size(), step)) continue;
    folder.assign(host).append(step.path);
    const FolderFaults in_folder = ForFolder(faults, FolderName(step));
    if (step.payload == nullptr) {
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
    AddStagedCopy(folder, step.payload, For(faults, step.payload), in_folder,
                  &names[made_by], out);
  }
}

}  // namespace

std::string FolderName(const Step& step) {
  return std::strrchr(step.path, '\\') + 1;
}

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
    if (Fits(length, step)) steps += step.letter;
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
  if (!host) return;
  std::string staging;
  std::string folder;
  std::string target;
  for (const Step& step : STEPS) {
    folder.assign(*host).append(step.path);
    // By value: the faults outlive no temporary of the lookup.
    const FolderFaults in_folder = ForFolder(faults, FolderName(step));
    if (step.payload == nullptr) {
      if (in_folder.planted != INVALID_FILE_ATTRIBUTES) {
        fake_platform::SetAttributes(folder, in_folder.planted);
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
    target.assign(folder).append("\\").append(step.payload);
    const FileFaults file = For(faults, step.payload);
    if (file.target_attributes != INVALID_FILE_ATTRIBUTES) {
      fake_platform::SetAttributes(target, file.target_attributes);
    }
    if (file.copy_error != 0) {
      fake_platform::Fail(Function::kCopyFileA, step.payload, file.copy_error);
    } else if (file.break_error != 0) {
      fake_platform::FailMidway(step.payload, file.break_error);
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
