// The Windows image's process entry. The image links no C runtime, so this is
// the first of its code to run: it calls WinMain, the entry that the
// program's code names, and ends the process with WinMain's result as the
// exit status. WinMain ignores its four arguments, so none is looked up.
#include "platform/platform.h"

// stdcall with no arguments, as the linker is told: _ImageEntry@0. It never
// returns, so what the loader passes on the stack does not matter.
extern "C" void WINAPI ImageEntry() {
  ExitProcess(static_cast<UINT>(WinMain(nullptr, nullptr, nullptr, 0)));
}
