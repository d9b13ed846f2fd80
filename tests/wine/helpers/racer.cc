// racer.exe: races a run of the program the way someone who may write in
// the plug-in folders could, so that a test can watch the run hold its
// folders and keep its own files. Another Windows process is needed: share
// modes bind only the processes of one wineserver.
//
//   racer.exe rename READYFILE REPORTFILE FOLDER;FOLDER;... STAGING;STAGING;...
//   racer.exe link READYFILE REPORTFILE STAGING;STAGING;... FILE
//
// rename: over and over, renames each FOLDER that one of the STAGING files
// lies below away (to its name and "~") and at once back again. A rename
// that succeeds with the staging file still below the folder (found in the
// folder's new place) is a hit: the run's file changed its path between two
// of the run's calls, and whatever took the folder's name meanwhile would
// have had the run's next call. (A folder with no staging file below it is
// left alone: one the run has not reached yet could be made anew while it
// is away, and then not be put back.)
//
// link: whenever a STAGING file is there and can be renamed away (the copy
// that makes it holds it until it is done), swaps it for a second name of
// FILE, a hard link, and deletes the run's file it renamed away.
//
// Either creates READYFILE once it races, and races until the test deletes
// READYFILE (given up after 120 s); then it writes its counts to REPORTFILE,
// "renamed N refused N hits N lost N" (lost: a folder that could not be put
// back) or "swapped N", and exits 0. Paths are Windows paths or, under
// Wine, Unix paths for READYFILE and REPORTFILE. Exit status: 0, 1 when a
// file cannot be made, 2 on a bad argument, 3 on the time-out.
#include <cstdio>
#include <string>
#include <vector>

#include "tool_support.h"

namespace {

// The strings are put together a character at a time: clang's calls of
// MinGW's libstdc++ members that return a string (substr, operator+) crash.
std::vector<std::wstring> Split(const std::wstring& list) {
  std::vector<std::wstring> items(1);
  for (const wchar_t c : list) {
    if (c != L';') {
      items.back() += c;
    } else if (!items.back().empty()) {
      items.emplace_back();
    }
  }
  if (items.back().empty()) items.pop_back();
  return items;
}

// `path` and `more` after it.
std::wstring Joined(const std::wstring& path, const wchar_t* more) {
  std::wstring joined = path;
  joined += more;
  return joined;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Below(const std::wstring& path, const std::wstring& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == L'\\';
}

}  // namespace

int main() {
  const std::vector<tool::Arg> args = tool::Args();
  const std::wstring mode = args.empty() ? L"" : args[0].value;
  if (args.size() != 5 || (mode != L"rename" && mode != L"link")) {
    std::fprintf(stderr,
                 "usage: racer.exe rename READYFILE REPORTFILE FOLDERS STAGINGS\n"
                 "       racer.exe link READYFILE REPORTFILE STAGINGS FILE\n");
    return 2;
  }
  const std::wstring ready = tool::WindowsPath(args[1].value);
  const std::wstring report = tool::WindowsPath(args[2].value);
  const bool rename = mode == L"rename";
  const std::vector<std::wstring> folders = rename ? Split(args[3].value)
                                                   : std::vector<std::wstring>();
  const std::vector<std::wstring> staging = Split(args[rename ? 4 : 3].value);
  const std::wstring file = rename ? L"" : args[4].value;

  HANDLE marker = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "racer: cannot create READYFILE (error %lu)\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  CloseHandle(marker);

  unsigned long renamed = 0, refused = 0, hits = 0, lost = 0, swapped = 0;
  // A staging name swapped already, until the run renames or removes it.
  std::vector<bool> swapped_now(staging.size(), false);
  const ULONGLONG started = GetTickCount64();
  for (unsigned long round = 0;; ++round) {
    if (round % 64 == 0) {
      if (!Exists(ready)) break;
      if (GetTickCount64() - started > 120000) {
        std::fprintf(stderr, "racer: READYFILE still there after 120 s\n");
        return 3;
      }
    }
    for (const std::wstring& folder : folders) {
      bool staged = false;
      for (const std::wstring& path : staging) {
        staged = staged || (Below(path, folder) && Exists(path));
      }
      if (!staged) continue;
      const std::wstring away = Joined(folder, L"~");
      if (!MoveFileExW(folder.c_str(), away.c_str(), 0)) {
        ++refused;
        continue;
      }
      ++renamed;
      for (const std::wstring& path : staging) {
        if (Below(path, folder) && Exists(Joined(away, path.c_str() + folder.size()))) {
          ++hits;
          break;
        }
      }
      int tries = 0;
      while (!MoveFileExW(away.c_str(), folder.c_str(), 0) && Exists(away)) {
        if (++tries == 10000) {
          ++lost;
          break;
        }
        Sleep(0);
      }
    }
    for (std::size_t i = 0; !rename && i < staging.size(); ++i) {
      const std::wstring& path = staging[i];
      if (!Exists(path)) {
        swapped_now[i] = false;
        continue;
      }
      if (swapped_now[i]) continue;
      const std::wstring away = Joined(path, L"~");
      if (!MoveFileExW(path.c_str(), away.c_str(), 0)) continue;
      if (CreateHardLinkW(path.c_str(), file.c_str(), nullptr)) {
        ++swapped;
        swapped_now[i] = true;
        DeleteFileW(away.c_str());
      } else {
        MoveFileExW(away.c_str(), path.c_str(), 0);
      }
    }
  }

  FILE* out = _wfopen(report.c_str(), L"w");
  if (out == nullptr) {
    std::fprintf(stderr, "racer: cannot write REPORTFILE\n");
    return 1;
  }
  if (rename) {
    std::fprintf(out, "renamed %lu refused %lu hits %lu lost %lu\n", renamed, refused,
                 hits, lost);
  } else {
    std::fprintf(out, "swapped %lu\n", swapped);
  }
  std::fclose(out);
  return 0;
}
