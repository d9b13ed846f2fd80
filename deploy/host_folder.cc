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

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Only a fully qualified text names a folder of its own: a drive letter, a
// colon and a separator ("C:\Host", "C:/Host"), or two leading separators (a
// share "\\server\share", "\\?\C:\Host", "\\.\C:\Host"). Anything else
// ("Host", "\Host", "C:Host", ".", an empty text) is resolved against the
// current directory or drive, which for a setup is a temporary or payload
// folder, so the plug-in would land where the host never looks. The text is
// otherwise used as stored.
bool NamesAHostFolder(const PathBuffer& folder) {
  const char* const text = folder.text;
  if (IsSeparator(text[0])) return IsSeparator(text[1]);
  const bool drive_letter =
      (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
  return drive_letter && text[1] == ':' && IsSeparator(text[2]);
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
