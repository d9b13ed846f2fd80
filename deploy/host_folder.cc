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

// The value's name as the wide read takes it: the table's name is plain
// ASCII, so each of its bytes is its own UTF-16 unit.
struct WideName {
  WCHAR text[sizeof HOST_FOLDER_VALUE];
};

constexpr WideName Widen(const char (&name)[sizeof HOST_FOLDER_VALUE]) {
  WideName wide{};
  for (std::size_t i = 0; i < sizeof name; ++i) {
    wide.text[i] = static_cast<WCHAR>(name[i]);
  }
  return wide;
}

constexpr bool IsAscii(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}
static_assert(IsAscii(HOST_FOLDER_VALUE), "the host's value name must be ASCII");

constexpr WideName HOST_FOLDER_VALUE_WIDE = Widen(HOST_FOLDER_VALUE);

// The value as the registry keeps it, read through the wide call, which
// converts nothing: its type, and its bytes for the string types, UTF-16.
// Every UTF-16 unit of a text gives at least one byte in the ANSI code
// page, so a value whose narrow form fits the narrow read fits here.
struct StoredValue {
  DWORD type;
  DWORD size;
  WCHAR text[MAX_PATH];
};

bool ReadStoredValue(HKEY key, StoredValue* stored) {
  stored->size = static_cast<DWORD>(sizeof stored->text);
  return RegQueryValueExW(key, HOST_FOLDER_VALUE_WIDE.text, nullptr,
                          &stored->type, reinterpret_cast<LPBYTE>(stored->text),
                          &stored->size) == ERROR_SUCCESS;
}

// Whether the host text is exactly what the registry keeps. The narrow read
// gives a text in the ANSI code page, and where the stored text holds a
// character that the code page lacks, it gives a close match instead (a
// full-width dot as a dot, a letter without its accent, a question mark),
// which names another folder than the host's. So for the string types the
// text goes back to UTF-16 and must be the stored text itself, up to its
// end: the value's first string. (A round trip rather than asking the
// conversion to Unicode for close matches: that is refused outright where
// the ANSI code page is UTF-8.) Other types are bytes, taken as they are.
bool IsTheStoredText(const PathBuffer& folder, const StoredValue& stored) {
  if (stored.type != REG_SZ && stored.type != REG_EXPAND_SZ &&
      stored.type != REG_MULTI_SZ) {
    return true;
  }
  WCHAR converted[MAX_PATH];
  const int length = MultiByteToWideChar(
      CP_ACP, MB_ERR_INVALID_CHARS, folder.text,
      static_cast<int>(std::strlen(folder.text)), converted, MAX_PATH);
  const DWORD units = stored.size / sizeof(WCHAR);
  if (length <= 0 || static_cast<DWORD>(length) > units ||
      (static_cast<DWORD>(length) < units && stored.text[length] != 0)) {
    return false;
  }
  for (int i = 0; i < length; ++i) {
    if (converted[i] != stored.text[i]) return false;
  }
  return true;
}

// Whether the text ends in the lead byte of a double-byte character without
// its second byte: the separator appended next would become that byte, and
// the chain would go into a folder beside the host's that nobody named. Only
// a byte from 0x80 on begins a double-byte character in any ANSI code page,
// so a text in ASCII is never asked about.
bool EndsInALoneLeadByte(const PathBuffer& folder) {
  for (const char* c = folder.text; *c != '\0'; ++c) {
    const auto byte = static_cast<BYTE>(*c);
    if (byte >= 0x80 && IsDBCSLeadByte(byte) && *++c == '\0') return true;
  }
  return false;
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
  StoredValue stored;
  const bool read = status == ERROR_SUCCESS && EndHostText(folder, size) &&
                    NamesAHostFolder(*folder) && ReadStoredValue(key, &stored);
  RegCloseKey(key);
  return read && IsTheStoredText(*folder, stored) && !EndsInALoneLeadByte(*folder);
}
