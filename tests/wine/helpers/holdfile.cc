// holdfile.exe: keeps a file open the way another program would, so that a
// test can watch another process's replacement of it fail as it does on
// Windows (share modes hold between the processes of one wineserver).
//
//   holdfile.exe PATH READYFILE [none|readable|readwrite|load]
//
// Opens PATH, an existing file: for reading and writing with no sharing
// (none, the default), for reading with read sharing only, so that others
// can still read it but neither write, replace nor delete it (readable), or
// for reading and writing with read, write and delete sharing (readwrite);
// or loads it as a library (load). Then it creates READYFILE so the test knows
// the file is held, and holds it until the test deletes READYFILE (checked
// every 20 ms, given up after 60 s). Either path may be a Windows or, under
// Wine, a Unix path. Exit status: 0 once READYFILE was deleted, 1 if PATH
// cannot be opened or READYFILE cannot be made, 2 on a bad argument, 3 on
// the time-out.
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

int main() {
  const std::vector<tool::Arg> args = tool::Args();
  const std::wstring how = args.size() == 3 ? args[2].value : L"none";
  if (args.size() < 2 || args.size() > 3 ||
      (how != L"none" && how != L"readable" && how != L"readwrite" &&
       how != L"load")) {
    std::fprintf(
        stderr,
        "usage: holdfile.exe PATH READYFILE [none|readable|readwrite|load]\n");
    return 2;
  }
  const std::wstring path = tool::WindowsPath(args[0].value);
  const std::wstring ready = tool::WindowsPath(args[1].value);

  HANDLE held = INVALID_HANDLE_VALUE;
  HMODULE library = nullptr;
  if (how == L"load") {
    library = LoadLibraryW(path.c_str());
  } else {
    const bool readable = how == L"readable";
    const DWORD share =
        how == L"none" ? 0
        : readable     ? FILE_SHARE_READ
                       : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    held = CreateFileW(path.c_str(),
                       readable ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                       share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  if (held == INVALID_HANDLE_VALUE && library == nullptr) {
    std::fprintf(stderr, "holdfile: cannot open PATH (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Lets go of PATH however it was held.
  const auto release = [&] {
    if (library != nullptr) FreeLibrary(library);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  };
  if (marker == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "holdfile: cannot create READYFILE (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    release();
    return 1;
  }
  CloseHandle(marker);

  constexpr DWORD kPollMs = 20;
  constexpr DWORD kGiveUpMs = 60000;
  const ULONGLONG started = GetTickCount64();
  while (GetFileAttributesW(ready.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() - started > kGiveUpMs) {
      std::fprintf(stderr, "holdfile: READYFILE still there after 60 s\n");
      release();
      return 3;
    }
    Sleep(kPollMs);
  }
  release();
  return 0;
}
