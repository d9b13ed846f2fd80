// The benchmark's floor: a windowed program that does nothing. Built with
// the flags of PluginDeploy.exe, it costs what any such program costs to
// start and stop, so PluginDeploy's time over it is the deployment's own.
// bench/CMakeLists.txt builds it with and without the C runtime.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/,
                   LPSTR /*command_line*/, int /*show*/) {
  return 0;
}
