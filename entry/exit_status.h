// The process exit statuses: the program's only report.
#ifndef PLUGINDEPLOY_ENTRY_EXIT_STATUS_H_
#define PLUGINDEPLOY_ENTRY_EXIT_STATUS_H_

// The host folder was read and the deployment ran, whatever became of each
// folder and copy in it. Callers rely on this even when copies failed.
constexpr int EXIT_DEPLOYED = 0;
// The host folder could not be read from the registry; nothing was touched.
constexpr int EXIT_HOST_NOT_FOUND = 1;

#endif  // PLUGINDEPLOY_ENTRY_EXIT_STATUS_H_
