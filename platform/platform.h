// The seam between the deployment logic and Windows.
//
// The logic calls the Windows functions of platform_calls.h by their own
// names. On Windows they come from <windows.h> and are resolved by the linker
// against advapi32 and kernel32; the list is checked against <windows.h>'s
// prototypes here. Everywhere else this header declares the same names with
// the same shapes from the list, and the test build links a stand-in that
// records each call (tests/support/fake_platform.h). There is no indirection
// in the program itself: which implementation is used is decided at link
// time.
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

namespace platform_seam {
template <typename A, typename B>
struct SameType {
  static constexpr bool value = false;
};
template <typename A>
struct SameType<A, A> {
  static constexpr bool value = true;
};
}  // namespace platform_seam

// A listed prototype that is not Windows' own would make the host tests
// exercise another function than the image calls. (The image's own calls
// are left out: clang counts ExitProcess's noreturn as part of its type.)
#define PLATFORM_CALL(dll, result, name, parameters)                     \
  static_assert(platform_seam::SameType<decltype(&::name),               \
                                        result(WINAPI*) parameters>::value, \
                "platform_calls.h: " #name " is not <windows.h>'s");
#define IMAGE_CALL(dll, result, name, parameters)
#include "platform/platform_calls.h"
#undef PLATFORM_CALL
#undef IMAGE_CALL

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
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef unsigned int UINT;
// UTF-16, as on Windows: the host's wchar_t may be 32 bits wide.
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef void* HANDLE;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;
typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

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
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_FILE_EXISTS 80
#define ERROR_DISK_FULL 112
#define ERROR_ALREADY_EXISTS 183
#define ERROR_MORE_DATA 234
#define ERROR_NO_UNICODE_TRANSLATION 1113

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x0001u
#define FILE_ATTRIBUTE_DIRECTORY 0x0010u
#define FILE_ATTRIBUTE_NORMAL 0x0080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x0400u

#define MOVEFILE_REPLACE_EXISTING 0x0001u

#define INVALID_HANDLE_VALUE \
  (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define GENERIC_WRITE 0x40000000u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_READ_ATTRIBUTES 0x0080u
#define DELETE 0x00010000u
#define FILE_SHARE_READ 0x0001u
#define FILE_SHARE_WRITE 0x0002u
#define FILE_SHARE_DELETE 0x0004u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define CP_ACP 0u
#define MB_ERR_INVALID_CHARS 0x0008u

#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_MULTI_SZ 7u

#define KEY_QUERY_VALUE 0x0001u

#define HKEY_LOCAL_MACHINE \
  (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

extern "C" {
#define PLATFORM_CALL(dll, result, name, parameters) result name parameters;
#define IMAGE_CALL(dll, result, name, parameters)
#include "platform/platform_calls.h"
#undef PLATFORM_CALL
#undef IMAGE_CALL
}

#endif  // _WIN32

#endif  // PLUGINDEPLOY_PLATFORM_PLATFORM_H_
