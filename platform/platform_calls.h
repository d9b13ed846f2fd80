// The one list of the Windows functions that PluginDeploy.exe may call, with
// their DLLs and prototypes. Everything else that names them takes them from
// here: the host declarations of the seam (platform.h), the stand-in that
// tests link in their place, the recorder that traces them under Wine, the
// Wine suite's import and call checks, and the import libraries of the
// Visual C++ build. A function the program starts to call goes here first.
//
// Include it after defining the two macros, each of which takes the DLL, the
// result type, the name and the parenthesised parameters:
//   PLATFORM_CALL: called by the logic, through the seam;
//   IMAGE_CALL: called only by the Windows image's own entry, never by the
//   logic, so the host build neither declares nor fakes it.
// Keep one entry per call with its parameters in one pair of parentheses:
// other tools read this file as text.
//
// No include guard: each includer expands the list its own way.

PLATFORM_CALL(KERNEL32, UINT, SetErrorMode, (UINT mode))
PLATFORM_CALL(ADVAPI32, LONG, RegOpenKeyExA,
              (HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired,
               PHKEY result))
PLATFORM_CALL(ADVAPI32, LONG, RegQueryValueExA,
              (HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type,
               LPBYTE data, LPDWORD data_size))
PLATFORM_CALL(ADVAPI32, LONG, RegQueryValueExW,
              (HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type,
               LPBYTE data, LPDWORD data_size))
PLATFORM_CALL(ADVAPI32, LONG, RegCloseKey, (HKEY key))
PLATFORM_CALL(KERNEL32, int, MultiByteToWideChar,
              (UINT code_page, DWORD flags, LPCSTR text, int text_size,
               LPWSTR wide, int wide_size))
PLATFORM_CALL(KERNEL32, BOOL, IsDBCSLeadByte, (BYTE byte))
PLATFORM_CALL(KERNEL32, BOOL, CreateDirectoryA,
              (LPCSTR path, LPSECURITY_ATTRIBUTES security))
PLATFORM_CALL(KERNEL32, DWORD, GetFileAttributesA, (LPCSTR path))
PLATFORM_CALL(KERNEL32, HANDLE, CreateFileA,
              (LPCSTR path, DWORD access, DWORD share,
               LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
               HANDLE template_file))
PLATFORM_CALL(KERNEL32, BOOL, GetFileInformationByHandle,
              (HANDLE file, LPBY_HANDLE_FILE_INFORMATION information))
PLATFORM_CALL(KERNEL32, BOOL, FlushFileBuffers, (HANDLE file))
PLATFORM_CALL(KERNEL32, BOOL, CloseHandle, (HANDLE handle))
PLATFORM_CALL(KERNEL32, UINT, GetTempFileNameA,
              (LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR temp_file))
PLATFORM_CALL(KERNEL32, BOOL, CopyFileA,
              (LPCSTR existing, LPCSTR target, BOOL fail_if_exists))
PLATFORM_CALL(KERNEL32, DWORD, GetLastError, ())
PLATFORM_CALL(KERNEL32, BOOL, MoveFileExA,
              (LPCSTR existing, LPCSTR target, DWORD flags))
PLATFORM_CALL(KERNEL32, BOOL, SetFileAttributesA,
              (LPCSTR path, DWORD attributes))
PLATFORM_CALL(KERNEL32, BOOL, DeleteFileA, (LPCSTR path))
IMAGE_CALL(KERNEL32, void, ExitProcess, (UINT exit_code))
