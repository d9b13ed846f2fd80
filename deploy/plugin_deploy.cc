#include "deploy/plugin_deploy.h"

namespace {

// Extends `folder` by one component and creates that folder. Returns false,
// with `folder` unchanged, when the component does not fit.
bool DescendInto(PathBuffer* folder, const char* component) {
  if (!PathBufferAppend(folder, component)) return false;
  CreateDirectoryA(folder->text, nullptr);
  return true;
}

// Copies `file_name` from the current directory into `folder`, unless the
// target path would not fit.
void CopyPayloadFile(const PathBuffer& folder, const char* file_name) {
  PathBuffer target;
  PathBufferCopy(&target, folder);
  if (!PathBufferAppend(&target, PATH_SEPARATOR) ||
      !PathBufferAppend(&target, file_name)) {
    return;
  }
  CopyFileA(file_name, target.text, FALSE);
}

}  // namespace

void DeployPluginFiles(PathBuffer* folder) {
  std::size_t depth = 0;
  for (const char* component : FOLDER_CHAIN) {
    if (!DescendInto(folder, component)) return;
    ++depth;
    if (depth == LIBRARY_FOLDER_DEPTH) {
      CopyPayloadFile(*folder, PLUGIN_LIBRARY_FILE);
    }
  }
  for (const char* file_name : ICON_FILES) {
    CopyPayloadFile(*folder, file_name);
  }
}
