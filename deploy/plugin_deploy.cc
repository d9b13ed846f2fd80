#include "deploy/plugin_deploy.h"

namespace {

constexpr std::size_t Length(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

constexpr bool StagingNameFitsWhereTheTargetDoes() {
  for (const PayloadFile& file : PAYLOAD_FILES) {
    if (Length(file.name) < STAGING_NAME_LENGTH) return false;
  }
  return true;
}

// The run makes each file's folder first and copies the files as it goes
// down the chain, so the table's order is the order of the copies.
constexpr bool FilesFollowTheChain() {
  std::size_t previous = 0;
  for (const PayloadFile& file : PAYLOAD_FILES) {
    if (file.folder < previous) return false;
    previous = file.folder;
  }
  return true;
}

// A staging path is the target's folder, the separator and the staging
// name, so it never outgrows its target and fits wherever the target does.
// That also keeps the folder within the MAX_PATH - 14 bytes that
// GetTempFileNameA needs.
static_assert(StagingNameFitsWhereTheTargetDoes(),
              "a staging name must not be longer than any payload name");
static_assert(FilesFollowTheChain(),
              "the table lists each payload file after its folder and before "
              "the next folder");
static_assert(Length(STAGING_PREFIX) <= 3,
              "GetTempFileNameA uses three characters of the prefix at most");
// Zero would make GetTempFileNameA create a file of its own choosing, and it
// keeps four hex digits of a number at most.
static_assert(FIRST_STAGING_NUMBER != 0 &&
                  FIRST_STAGING_NUMBER + STAGING_TRIES - 1 <= 0xFFFFu,
              "staging numbers run from 1 to 0xFFFF");

// Whether the attributes are those of something the program would follow
// elsewhere: a link, a junction or a mount point, which the program does not
// make and, running elevated, must not write through.
bool IsReparsePoint(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Extends `folder` by one component and creates that folder. Returns false
// when the component does not fit (with `folder` unchanged), or when what is
// there afterwards is not a plain folder: nothing there, a file, or a reparse
// point that someone else put in its place. Nothing goes into or below such
// a folder. (The host folder itself may be a link: installations are moved
// to another drive that way.)
bool DescendInto(PathBuffer* folder, const char* component) {
  if (!PathBufferAppend(folder, component)) return false;
  CreateDirectoryA(folder->text, nullptr);
  const DWORD attributes = GetFileAttributesA(folder->text);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         !IsReparsePoint(attributes);
}

// How a copy into a staging file of this run's own ended.
enum class Staged {
  kComplete,  // the staging file holds the whole payload file
  kPartial,   // the copy made the staging file and failed partway
  kNothing,   // no staging file of this run's exists
};

bool IsPartialCopyError(DWORD error) {
  for (const DWORD partial : PARTIAL_COPY_ERRORS) {
    if (error == partial) return true;
  }
  return false;
}

// Copies `file_name` to a staging file in `folder` that the copy itself
// creates, so nothing is ever written through a name that someone else made:
// a copy that fails if its target exists creates it only where nothing is,
// not even a link. GetTempFileNameA with a number of its own only formats
// the name. A taken name leads to the next number, and is never touched:
// it may be another run's staging file in progress.
Staged CopyToStagingFile(const PathBuffer& folder, const char* file_name,
                         PathBuffer* staging) {
  for (UINT number = FIRST_STAGING_NUMBER;
       number < FIRST_STAGING_NUMBER + STAGING_TRIES; ++number) {
    if (GetTempFileNameA(folder.text, STAGING_PREFIX, number, staging->text) ==
        0) {
      return Staged::kNothing;
    }
    if (CopyFileA(file_name, staging->text, TRUE)) return Staged::kComplete;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return IsPartialCopyError(error) ? Staged::kPartial : Staged::kNothing;
    }
  }
  return Staged::kNothing;
}

// Removes a staging file of this run's. A copy takes its source's
// attributes, and a read-only file cannot be deleted.
void RemoveStagingFile(const PathBuffer& staging) {
  SetFileAttributesA(staging.text, FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(staging.text);
}

// Replaces `target` in `folder` with a copy of `file_name`, never leaving it
// half written: CopyFileA over an existing file truncates it before writing,
// so the copy goes to a staging file in the same folder and is renamed over
// the target in one step once it is complete.
void ReplaceByStagedCopy(const PathBuffer& folder, const char* file_name,
                         const PathBuffer& target) {
  // A rename replaces a read-only file on some platforms where a copy would
  // not; the target is kept either way. A folder or a reparse point at the
  // target's name is not the program's to replace either.
  const DWORD attributes = GetFileAttributesA(target.text);
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
       IsReparsePoint(attributes))) {
    return;
  }
  PathBuffer staging;
  switch (CopyToStagingFile(folder, file_name, &staging)) {
    case Staged::kNothing:
      return;
    case Staged::kPartial:
      RemoveStagingFile(staging);
      return;
    case Staged::kComplete:
      break;
  }
  // A read-only payload (from a CD, a read-only share) gives a read-only
  // copy, which the next run would keep as a read-only target for good.
  if (SetFileAttributesA(staging.text, FILE_ATTRIBUTE_NORMAL) &&
      MoveFileExA(staging.text, target.text, MOVEFILE_REPLACE_EXISTING)) {
    return;
  }
  RemoveStagingFile(staging);
}

// Puts `file_name` from the current directory into `folder`, unless the
// target path would not fit.
void DeployPayloadFile(const PathBuffer& folder, const char* file_name) {
  PathBuffer target;
  PathBufferCopy(&target, folder);
  if (!PathBufferAppend(&target, PATH_SEPARATOR) ||
      !PathBufferAppend(&target, file_name)) {
    return;
  }
  ReplaceByStagedCopy(folder, file_name, target);
}

}  // namespace

void DeployPluginFiles(PathBuffer* folder) {
  std::size_t depth = 0;
  for (const char* component : FOLDER_CHAIN) {
    if (!DescendInto(folder, component)) return;
    for (const PayloadFile& file : PAYLOAD_FILES) {
      if (file.folder == depth) DeployPayloadFile(*folder, file.name);
    }
    ++depth;
  }
}
