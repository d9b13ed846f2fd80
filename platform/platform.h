// The seam between the deployment logic and Windows.
//
// The logic calls the Windows error-mode, error-code, registry and
// file-system functions by their own names. On Windows they come from
// <windows.h> and are resolved by the linker against advapi32 and kernel32.
// Everywhere else this header declares the same names with the same shapes,
// and the test build links a stand-in that records each call
// (platform/fake_platform.h). There is no indirection in the program itself:
// which implementation is used is decided at link time.
#ifndef PLUGINDEPLOY_PLATFORM_PLATFORM_H_
#define PLUGINDEPLOY_PLATFORM_PLATFORM_H_

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else  // !_WIN32

#include <cstdint>

// Win32 types keep their Windows widths on every host: LONG and DWORD are
// 32 bits even where the host's long is 64.
typedef std::int32_t LONG;
typedef std::uint32_t DWORD;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef BYTE* LPBYTE;
typedef char CHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef unsigned int UINT;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define MAX_PATH 260
#define FALSE 0
#define TRUE 1

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_CRC 23
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_FILE_EXISTS 80
#define ERROR_DISK_FULL 112
#define ERROR_ALREADY_EXISTS 183
#define ERROR_MORE_DATA 234

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x0001u
#define FILE_ATTRIBUTE_NORMAL 0x0080u

#define MOVEFILE_REPLACE_EXISTING 0x0001u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u

#define HKEY_LOCAL_MACHINE \
  (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

extern "C" {
UINT SetErrorMode(UINT mode);
LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired,
                   PHKEY result);
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegCloseKey(HKEY key);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
BOOL CopyFileA(LPCSTR existing, LPCSTR target, BOOL fail_if_exists);
DWORD GetFileAttributesA(LPCSTR path);
UINT GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique,
                      LPSTR temp_file);
BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
BOOL DeleteFileA(LPCSTR path);
DWORD GetLastError();
}

#endif  // _WIN32

#endif  // PLUGINDEPLOY_PLATFORM_PLATFORM_H_
