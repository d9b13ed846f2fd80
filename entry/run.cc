#include "entry/run.h"

#include "deploy/host_folder.h"
#include "deploy/path_buffer.h"
#include "deploy/plugin_deploy.h"
#include "entry/exit_status.h"
#include "platform/platform.h"

int RunDeployment() {
  // A host folder on a drive without its medium must fail its calls quietly
  // like any other: Windows would otherwise stop an unattended setup at a
  // system message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  PathBuffer folder;
  if (!LocateHostFolder(&folder)) return EXIT_HOST_NOT_FOUND;
  DeployPluginFiles(&folder);
  return EXIT_DEPLOYED;
}
