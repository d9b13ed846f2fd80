// The program's single pass, apart from the platform's entry point so that
// it runs in tests.
#ifndef PLUGINDEPLOY_ENTRY_RUN_H_
#define PLUGINDEPLOY_ENTRY_RUN_H_

// Turns off the system's error boxes, looks up the host folder, deploys the
// plug-in into it and returns the exit status.
int RunDeployment();

#endif  // PLUGINDEPLOY_ENTRY_RUN_H_
