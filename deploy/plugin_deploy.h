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

// Appends FOLDER_CHAIN to `folder` one component at a time, creating each
// folder as it goes, and copies each payload file from the current directory
// into its folder, replacing an older copy. Failures of the platform calls
// are ignored. A component that would not fit the buffer is not appended and
// nothing below it is attempted; a copy whose target would not fit is
// skipped.
void DeployPluginFiles(PathBuffer* folder);

#endif  // PLUGINDEPLOY_DEPLOY_PLUGIN_DEPLOY_H_
