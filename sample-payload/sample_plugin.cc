// A stand-in for the portable-device plug-in library that the program
// deploys: a real DLL, so a deployment can be checked byte for byte and, if
// wanted, loaded. It does nothing.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI SamplePluginVersion() {
  return 0x00010000;
}

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/,
                    LPVOID /*reserved*/) {
  return TRUE;
}
