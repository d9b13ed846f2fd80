// What the Wine test tools share: splitting the raw command line (calltrace
// passes the rest of it on byte for byte) and taking Unix paths, which is how
// the test suite names its files.
#ifndef PLUGINDEPLOY_TESTS_WINE_TOOLS_TOOL_SUPPORT_H_
#define PLUGINDEPLOY_TESTS_WINE_TOOLS_TOOL_SUPPORT_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace tool {

struct Arg {
  std::wstring value;
  const wchar_t* end;  // just past the argument in the raw command line
};

inline bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Splits off the next argument by the usual C runtime rules. The first one
// (the program name) knows no escapes.
inline Arg NextArg(const wchar_t* p, bool first) {
  Arg arg;
  while (IsBlank(*p)) ++p;
  if (first) {
    if (*p == L'"') {
      for (++p; *p && *p != L'"'; ++p) arg.value += *p;
      if (*p) ++p;
    } else {
      for (; *p && !IsBlank(*p); ++p) arg.value += *p;
    }
    arg.end = p;
    return arg;
  }
  bool quoted = false;
  while (*p && (quoted || !IsBlank(*p))) {
    std::size_t slashes = 0;
    while (*p == L'\\') {
      ++slashes;
      ++p;
    }
    if (*p == L'"') {
      arg.value.append(slashes / 2, L'\\');
      if (slashes % 2 == 1) {
        arg.value += L'"';
      } else {
        quoted = !quoted;
      }
      ++p;
    } else {
      arg.value.append(slashes, L'\\');
      if (*p && (quoted || !IsBlank(*p))) arg.value += *p++;
    }
  }
  arg.end = p;
  return arg;
}

// All arguments after the program name.
inline std::vector<Arg> Args() {
  std::vector<Arg> args;
  const wchar_t* p = NextArg(GetCommandLineW(), true).end;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) return args;
    args.push_back(NextArg(p, false));
    p = args.back().end;
  }
}

// Under Wine a Unix path (one that starts with '/') becomes the Windows name
// of that file; any other path is taken as it is.
inline std::wstring WindowsPath(const std::wstring& path) {
  if (path.empty() || path[0] != L'/') return path;
  typedef WCHAR*(__cdecl * ToDos)(const char*);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel32 != nullptr
                     ? GetProcAddress(kernel32, "wine_get_dos_file_name")
                     : nullptr;
  if (proc == nullptr) return path;
  // Through a plain function pointer type, as GCC warns on a direct cast
  // between unrelated function types.
  ToDos to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(proc));
  const int size = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr,
                                       0, nullptr, nullptr);
  if (size <= 0) return path;
  std::string unix_path(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, &unix_path[0], size,
                      nullptr, nullptr);
  WCHAR* dos = to_dos(unix_path.c_str());
  if (dos == nullptr) return path;
  std::wstring result(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return result;
}

}  // namespace tool

#endif  // PLUGINDEPLOY_TESTS_WINE_TOOLS_TOOL_SUPPORT_H_
