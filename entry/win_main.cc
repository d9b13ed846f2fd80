// The windowed-subsystem entry: no console opens, and nothing is shown.
#include "entry/run.h"
#include "platform/platform.h"

// The program takes no arguments and shows no window, so all four entry
// arguments are ignored.
int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                   LPSTR /*command_line*/, int /*show*/) {
  return RunDeployment();
}
