#include "deploy/host_folder.h"

#include <cstring>

namespace {

// Ends the host text within the bytes that the read returned: at their first
// NUL, or right after the last of them when they hold none. Nothing that the
// read did not return may become part of the text, whatever the buffer held
// before or the platform left behind.
bool EndHostText(PathBuffer* folder, DWORD returned) {
  if (returned > sizeof(folder->text)) return false;
  if (std::memchr(folder->text, '\0', returned) != nullptr) return true;
  if (returned > PATH_TEXT_CAPACITY) return false;
  folder->text[returned] = '\0';
  return true;
}

// An empty text would put the plug-in at the root of the current drive, and a
// lone separator would turn "\\Plugins" into a path to a server of that name
// on the network: neither names a host folder. Anything else is used as
// stored.
bool NamesAHostFolder(const PathBuffer& folder) {
  const char first = folder.text[0];
  if (first == '\0') return false;
  return folder.text[1] != '\0' || (first != '\\' && first != '/');
}

}  // namespace

bool LocateHostFolder(PathBuffer* folder) {
  HKEY key = nullptr;
  DWORD size = static_cast<DWORD>(sizeof folder->text);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, HOST_KEY_PATH, 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  const LONG status =
      RegQueryValueExA(key, HOST_FOLDER_VALUE, nullptr, nullptr,
                       reinterpret_cast<LPBYTE>(folder->text), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && EndHostText(folder, size) &&
         NamesAHostFolder(*folder);
}
