// Finds the host application's installation folder.
#ifndef PLUGINDEPLOY_DEPLOY_HOST_FOLDER_H_
#define PLUGINDEPLOY_DEPLOY_HOST_FOLDER_H_

#include "deploy/path_buffer.h"

// Where the host records its installation folder, under HKEY_LOCAL_MACHINE.
#define DEPLOYMENT_HOST(key, value)              \
  constexpr const char HOST_KEY_PATH[] = key;    \
  constexpr const char HOST_FOLDER_VALUE[] = value;
#define DEPLOYMENT_FOLDER(id, name)
#define DEPLOYMENT_FILE(id, name, folder)
#include "deploy/deployment_layout.h"
#undef DEPLOYMENT_HOST
#undef DEPLOYMENT_FOLDER
#undef DEPLOYMENT_FILE

// Fills `folder` with the host folder text exactly as stored (environment
// references unexpanded, separators untouched) and returns true. Returns
// false when the key or value cannot be read, when the data do not make a
// terminated text that fits the buffer, or when that text is not fully
// qualified (a drive letter, a colon and a separator, or two leading
// separators); `folder` is then of no use.
bool LocateHostFolder(PathBuffer* folder);

#endif  // PLUGINDEPLOY_DEPLOY_HOST_FOLDER_H_
