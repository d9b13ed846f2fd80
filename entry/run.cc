#include "entry/run.h"

#include "deploy/host_folder.h"
#include "deploy/path_buffer.h"
#include "deploy/plugin_deploy.h"
#include "entry/exit_status.h"

int RunDeployment() {
  PathBuffer folder;
  if (!LocateHostFolder(&folder)) return EXIT_HOST_NOT_FOUND;
  DeployPluginFiles(&folder);
  return EXIT_DEPLOYED;
}
