// Creates the host's plug-in folder chain and copies the payload into it.
#ifndef PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_
#define PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_

#include <cstddef>

#include "deploy/path_buffer.h"

// The folders below the host folder, outermost first. Each component carries
// its own leading separator and is appended as it stands.
constexpr const char* const FOLDER_CHAIN[] = {
    "\\Plugins",
    "\\Portable2004",
    "\\WMDM",
    "\\Icons",
};

// The plug-in library goes into the folder made by this many components
// ("\WMDM"); the icons go into the last one.
constexpr std::size_t LIBRARY_FOLDER_DEPTH = 3;

constexpr const char PLUGIN_LIBRARY_FILE[] = "Sorvalin.dll";

// Copied in this order.
constexpr const char* const ICON_FILES[] = {
    "Varnostelle_closed.bmp",
    "Varnostelle_open.bmp",
};

// Separator between a target folder and the payload file name.
constexpr const char PATH_SEPARATOR[] = "\\";

// The staging file's name: GetTempFileNameA takes up to three characters of
// the prefix and adds up to four hex digits and ".tmp".
constexpr const char STAGING_PREFIX[] = "pd";
constexpr std::size_t STAGING_NAME_LENGTH = sizeof STAGING_PREFIX - 1 + 4 + 4;

// Appends FOLDER_CHAIN to `folder` one component at a time, creating each
// folder as it goes, and puts each payload file from the current directory
// into its folder. A file is copied to a staging file beside its target and
// renamed over the target only once the copy is complete, so an older file
// is replaced whole or not at all; a read-only target is left as it is, and
// a staging file that was not renamed is removed. Failures are not reported
// and stop nothing. A component that would not fit the buffer is not
// appended and nothing below it is attempted; a file whose target would not
// fit is skipped.
void DeployPluginFiles(PathBuffer* folder);

#endif  // PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_
