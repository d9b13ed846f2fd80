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

// Opens `path` itself, never what a link or a junction there points to, with
// `flags` beside that. Nothing is shared for deleting: while a handle with
// data access is open, nobody can rename or remove what it is open on.
HANDLE OpenEntry(const char* path, DWORD access, DWORD flags) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | flags,
                     nullptr);
}

// Opens `path` as OpenEntry does and returns the handle when what it is open
// on is plain: a folder when `kind` is FILE_ATTRIBUTE_DIRECTORY, otherwise a
// file of one name only, and no reparse point either way, as the handle
// tells, whatever the name now stands for. Returns INVALID_HANDLE_VALUE, with
// nothing left open, otherwise.
HANDLE OpenPlain(const char* path, DWORD access, DWORD flags, DWORD kind) {
  HANDLE entry = OpenEntry(path, access, flags);
  if (entry == INVALID_HANDLE_VALUE) return entry;
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(entry, &information) &&
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == kind &&
      (kind != 0 || information.nNumberOfLinks == 1)) {
    return entry;
  }
  CloseHandle(entry);
  return INVALID_HANDLE_VALUE;
}

// Extends `folder` by one component, creates that folder and returns a
// handle that holds it. Returns INVALID_HANDLE_VALUE when the component does
// not fit (with `folder` unchanged), or when what is there afterwards is not
// a plain folder: nothing there, a file, or a reparse point that someone
// else put in its place. Nothing goes into or below such a folder. Its
// attributes are read by name first and then through the handle that holds
// it: the handle tells what is held, whatever the name was given to in
// between, and the name shows a link even on a platform that opens what a
// link points to whatever the flags say. (The host folder itself may be a
// link: installations are moved to another drive that way.)
HANDLE DescendInto(PathBuffer* folder, const char* component) {
  if (!PathBufferAppend(folder, component)) return INVALID_HANDLE_VALUE;
  CreateDirectoryA(folder->text, nullptr);
  const DWORD attributes = GetFileAttributesA(folder->text);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || IsReparsePoint(attributes)) {
    return INVALID_HANDLE_VALUE;
  }
  return OpenPlain(folder->text, FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS,
                   FILE_ATTRIBUTE_DIRECTORY);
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

// Writes the staging file's data through to the disk, so that the rename
// never puts in place a file whose bytes a power loss could still take.
bool WriteThrough(const PathBuffer& staging) {
  HANDLE file = OpenEntry(staging.text, GENERIC_WRITE, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  const BOOL flushed = FlushFileBuffers(file);
  CloseHandle(file);
  return flushed != FALSE;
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
      WriteThrough(staging) &&
      MoveFileExA(staging.text, target.text, MOVEFILE_REPLACE_EXISTING)) {
    // Whoever may write in the folder could have put another name of a
    // file of theirs, or a link, at the staging name before the rename took
    // it: what is there now must be the run's own file, of one name and no
    // reparse point, or that name goes again (and only the name: the file
    // it stood for stays as it is).
    HANDLE placed = OpenPlain(target.text, FILE_READ_ATTRIBUTES, 0, 0);
    if (placed == INVALID_HANDLE_VALUE) {
      DeleteFileA(target.text);
    } else {
      CloseHandle(placed);
    }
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
  // Every folder of the chain made so far, held while the run works below
  // it, and let go of innermost first once it is done.
  constexpr std::size_t CHAIN_LENGTH = sizeof FOLDER_CHAIN / sizeof FOLDER_CHAIN[0];
  HANDLE held[CHAIN_LENGTH];
  std::size_t depth = 0;
  while (depth < CHAIN_LENGTH) {
    held[depth] = DescendInto(folder, FOLDER_CHAIN[depth]);
    if (held[depth] == INVALID_HANDLE_VALUE) break;
    for (const PayloadFile& file : PAYLOAD_FILES) {
      if (file.folder == depth) DeployPayloadFile(*folder, file.name);
    }
    ++depth;
  }
  while (depth > 0) CloseHandle(held[--depth]);
}
