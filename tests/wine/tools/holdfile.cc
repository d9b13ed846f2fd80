// holdfile.exe: keeps a file open with no sharing, so that a test can watch
// another process's copy onto it fail as it does on Windows (share modes
// hold between the processes of one wineserver).
//
//   holdfile.exe PATH READYFILE
//
// Opens PATH (read/write, share mode 0, existing file only), then creates
// READYFILE so the test knows the handle is held, and keeps the handle until
// the test deletes READYFILE (checked every 20 ms, given up after 60 s).
// Either path may be a Windows or, under Wine, a Unix path. Exit status: 0
// once READYFILE was deleted, 1 if PATH cannot be opened or READYFILE cannot
// be made, 3 on the time-out.
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

int main() {
  const std::vector<tool::Arg> args = tool::Args();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: holdfile.exe PATH READYFILE\n");
    return 1;
  }
  const std::wstring path = tool::WindowsPath(args[0].value);
  const std::wstring ready = tool::WindowsPath(args[1].value);

  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "holdfile: cannot open PATH (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "holdfile: cannot create READYFILE (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    CloseHandle(held);
    return 1;
  }
  CloseHandle(marker);

  constexpr DWORD kPollMs = 20;
  constexpr DWORD kGiveUpMs = 60000;
  const ULONGLONG started = GetTickCount64();
  while (GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() - started > kGiveUpMs) {
      std::fprintf(stderr, "holdfile: READYFILE still there after 60 s\n");
      CloseHandle(held);
      return 3;
    }
    Sleep(kPollMs);
  }
  CloseHandle(held);
  return 0;
}
