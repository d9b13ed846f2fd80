// Creates the host's plug-in folder chain and copies the payload into it.
#ifndef PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_
#define PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_

#include <cstddef>

#include "deploy/path_buffer.h"

// The folders below the host folder, outermost first, from the deployment's
// table. Each component carries its own leading separator and is appended
// as it stands.
constexpr const char* const FOLDER_CHAIN[] = {
#define DEPLOYMENT_HOST(key, value)
#define DEPLOYMENT_FOLDER(id, name) "\\" name,
#define DEPLOYMENT_FILE(id, name, folder)
#include "deploy/deployment_layout.h"
#undef DEPLOYMENT_HOST
#undef DEPLOYMENT_FOLDER
#undef DEPLOYMENT_FILE
};

// Each folder's place in FOLDER_CHAIN, by the table's id.
enum ChainFolder : std::size_t {
#define DEPLOYMENT_HOST(key, value)
#define DEPLOYMENT_FOLDER(id, name) CHAIN_FOLDER_##id,
#define DEPLOYMENT_FILE(id, name, folder)
#include "deploy/deployment_layout.h"
#undef DEPLOYMENT_HOST
#undef DEPLOYMENT_FOLDER
#undef DEPLOYMENT_FILE
};

// A payload file and the folder of the chain it goes into.
struct PayloadFile {
  const char* name;
  std::size_t folder;  // an index into FOLDER_CHAIN
};

// Copied in this order, each right after its folder is made.
constexpr PayloadFile PAYLOAD_FILES[] = {
#define DEPLOYMENT_HOST(key, value)
#define DEPLOYMENT_FOLDER(id, name)
#define DEPLOYMENT_FILE(id, name, folder) {name, CHAIN_FOLDER_##folder},
#include "deploy/deployment_layout.h"
#undef DEPLOYMENT_HOST
#undef DEPLOYMENT_FOLDER
#undef DEPLOYMENT_FILE
};

// Separator between a target folder and the payload file name.
constexpr const char PATH_SEPARATOR[] = "\\";

// The staging file's name: GetTempFileNameA takes up to three characters of
// the prefix and adds the number in up to four hex digits and ".tmp".
constexpr const char STAGING_PREFIX[] = "pd";
constexpr std::size_t STAGING_NAME_LENGTH = sizeof STAGING_PREFIX - 1 + 4 + 4;

// The numbers a file's staging name is tried with, in order. A name that is
// taken (another run's file in progress, a leftover of a run that was
// killed, anything planted there) is passed over; a file whose every name is
// taken is given up, and its older target stays.
constexpr UINT FIRST_STAGING_NUMBER = 1;
constexpr UINT STAGING_TRIES = 256;

// The errors with which a copy fails once it has created its target, while
// it reads or writes the data (a full disk, a file past the size limit, an
// I/O error): it then leaves a partial file of this run's own. After any
// other failure the copy made nothing, and whatever is at the name is not
// this run's to remove. (A full disk can also refuse the staging file
// itself; the name was free then, and removing a free name does nothing.)
constexpr DWORD PARTIAL_COPY_ERRORS[] = {
    ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL, ERROR_GEN_FAILURE,
    ERROR_WRITE_FAULT,      ERROR_READ_FAULT, ERROR_CRC,
};

// Appends FOLDER_CHAIN to `folder` one component at a time, creating each
// folder as it goes, and puts each payload file from the current directory
// into its folder. A folder of the chain that is not a plain folder once it
// has been made (a link, a junction, a file, or nothing) gets nothing put
// into it or below it. Each folder that is one is held open from its check
// until nothing more is done below it, so that nobody can rename it, remove
// it or put anything else in its place meanwhile; every folder held is let
// go of before the function returns. A file is copied to a staging file of
// its own, which the copy creates beside the target, made writable, written
// through to the disk and renamed over the target only once the copy is
// complete, so an older file is replaced whole or not at all; a target that
// is read-only, a folder or a reparse point is left as it is, and a staging
// file that this run made and did not rename is removed. What the rename
// put at the target must then be this run's own file, one name of it and no
// reparse point, or that name is removed again. Failures are not reported,
// and a failed copy stops no other file. A component that would not fit the
// buffer is not appended and nothing below it is attempted; a file whose
// target would not fit is skipped.
void DeployPluginFiles(PathBuffer* folder);

#endif  // PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_
