// regvalue.exe: puts exact bytes into the host's AppPath value, and reads
// them back, for the Wine tests.
//
// Neither regedit nor RegSetValueEx called the obvious way stores what a test
// asks for: regedit appends a NUL to hex(1) data, and RegSetValueExA/W count
// one more character when the one after the data in memory is NUL. So the
// data goes in from a buffer padded with non-NUL bytes, and is read back
// before the tool reports success.
//
//   regvalue.exe set VIEW TYPE HEXDATA [NAME]     store the value
//   regvalue.exe setwide VIEW TYPE HEXDATA [NAME] store the UTF-16 bytes as given
//   regvalue.exe get VIEW [NAME]                  print "TYPE HEX"
//   regvalue.exe delete VIEW [NAME]               delete the value
//   regvalue.exe deletekey VIEW                   delete the MainApp key
//
// VIEW is 32, 64 or default (KEY_WOW64_32KEY, KEY_WOW64_64KEY, neither);
// TYPE a number (1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD,
// 7 REG_MULTI_SZ, 0 REG_NONE, ...); HEXDATA pairs of hex digits, or "-" for
// no bytes; NAME defaults to AppPath.
//
// What the bytes mean for the string types (1, 2, 7): the registry keeps
// them as UTF-16. `set` takes narrow bytes in the ANSI code page, as the
// program reads them, and stores them through RegSetValueExA, so that
// RegQueryValueExA returns exactly those N bytes (the stored value is their
// UTF-16 form, with no terminator added); it fails if they do not come back
// as given (for example a lone double-byte lead byte). Run it in the same
// locale as the program. `setwide` stores HEXDATA as the UTF-16 bytes the
// registry keeps (a text that the ANSI code page may lack characters of,
// which the narrow read then gives as close matches), through
// RegSetValueExW, and reads them back. `get` prints those narrow bytes again, converted
// from the exact stored UTF-16, so nothing is appended. The other types are
// stored and printed as given.
//
// Exit status: 0 on success (deleting what is not there succeeds too),
// 2 when get finds no value, 1 on any other failure, with a message on
// stderr.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kHostKey[] = "Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp";
const char kDefaultName[] = "AppPath";
constexpr int kFailed = 1;
constexpr int kNotFound = 2;
// After the data, so that no setter can take the next byte for a terminator.
constexpr unsigned char kPad = 0xA5;

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const char* what, LONG status) {
  std::fprintf(stderr, "regvalue: %s (status %ld)\n", what,
               static_cast<long>(status));
  std::exit(kFailed);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: regvalue.exe set|setwide VIEW TYPE HEXDATA [NAME]\n"
               "       regvalue.exe get|delete VIEW [NAME]\n"
               "       regvalue.exe deletekey VIEW\n"
               "VIEW: 32, 64 or default; HEXDATA: hex digits, or - for none\n");
  std::exit(kFailed);
}

bool IsString(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

REGSAM View(const char* view) {
  if (std::strcmp(view, "32") == 0) return KEY_WOW64_32KEY;
  if (std::strcmp(view, "64") == 0) return KEY_WOW64_64KEY;
  if (std::strcmp(view, "default") == 0) return 0;
  Usage();
}

DWORD Type(const char* text) {
  char* end = nullptr;
  const unsigned long type = std::strtoul(text, &end, 0);
  if (*text == '\0' || *end != '\0' || type > 0xFFFFFFFFul) Usage();
  return static_cast<DWORD>(type);
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes ParseHex(const char* text) {
  Bytes bytes;
  if (std::strcmp(text, "-") == 0) return bytes;
  const std::size_t length = std::strlen(text);
  if (length % 2 != 0) Usage();
  for (std::size_t i = 0; i < length; i += 2) {
    const int high = Digit(text[i]);
    const int low = Digit(text[i + 1]);
    if (high < 0 || low < 0) Usage();
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

void PrintValue(FILE* out, DWORD type, const Bytes& bytes) {
  std::fprintf(out, "%lu ", static_cast<unsigned long>(type));
  for (unsigned char b : bytes) std::fprintf(out, "%02x", b);
  std::fprintf(out, "\n");
}

std::wstring Wide(const char* text) {
  std::wstring wide;
  for (; *text; ++text) wide += static_cast<wchar_t>(*text);
  return wide;
}

// The value exactly as stored: the raw bytes, through the W query, which
// converts nothing and appends nothing to what it reports.
bool QueryRaw(HKEY key, const char* name, DWORD* type, Bytes* bytes) {
  const std::wstring wide_name = Wide(name);
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, wide_name.c_str(), nullptr, type,
                                 nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) Fail("cannot query the value's size", status);
  bytes->assign(size + 2, kPad);
  status = RegQueryValueExW(key, wide_name.c_str(), nullptr, type,
                            bytes->data(), &size);
  if (status != ERROR_SUCCESS) Fail("cannot read the value", status);
  bytes->resize(size);
  return true;
}

// Stored UTF-16 in narrow bytes of the ANSI code page, as the A functions
// hand it out.
Bytes Narrow(const Bytes& utf16) {
  const int units = static_cast<int>(utf16.size() / 2);
  if (units == 0) return Bytes();
  std::vector<wchar_t> wide(static_cast<std::size_t>(units));
  std::memcpy(wide.data(), utf16.data(), wide.size() * sizeof(wchar_t));
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr,
                                       0, nullptr, nullptr);
  Bytes narrow(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_ACP, 0, wide.data(), units,
                      reinterpret_cast<char*>(narrow.data()), size, nullptr,
                      nullptr);
  return narrow;
}

// What RegQueryValueExA hands a program with a buffer large enough.
Bytes QueryNarrow(HKEY key, const char* name, DWORD* type) {
  Bytes buffer(64 * 1024, kPad);
  DWORD size = static_cast<DWORD>(buffer.size());
  const LONG status =
      RegQueryValueExA(key, name, nullptr, type, buffer.data(), &size);
  if (status != ERROR_SUCCESS) Fail("cannot read the value back", status);
  buffer.resize(size);
  return buffer;
}

HKEY Open(const char* view, REGSAM access, bool create) {
  HKEY key = nullptr;
  const REGSAM sam = access | View(view);
  const LONG status =
      create ? RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHostKey, 0, nullptr, 0,
                               sam, nullptr, &key, nullptr)
             : RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHostKey, 0, sam, &key);
  if (status == ERROR_SUCCESS) return key;
  if (!create && status == ERROR_FILE_NOT_FOUND) return nullptr;
  Fail(create ? "cannot create the key" : "cannot open the key", status);
}

int Set(const char* view, DWORD type, const Bytes& data, const char* name,
        bool wide = false) {
  HKEY key = Open(view, KEY_SET_VALUE | KEY_QUERY_VALUE, true);
  Bytes padded = data;
  padded.insert(padded.end(), 4, kPad);
  const DWORD size = static_cast<DWORD>(data.size());
  LONG status;
  if (IsString(type) && !wide) {
    status = RegSetValueExA(key, name, 0, type, padded.data(), size);
  } else {
    const std::wstring wide_name = Wide(name);
    status = RegSetValueExW(key, wide_name.c_str(), 0, type, padded.data(),
                            size);
  }
  if (status != ERROR_SUCCESS) Fail("cannot set the value", status);

  DWORD stored_type = 0;
  Bytes stored;
  if (!QueryRaw(key, name, &stored_type, &stored)) {
    Fail("the value is missing after setting it", 0);
  }
  bool same = stored_type == type;
  if (IsString(type) && !wide) {
    // The program's own read must give back the N bytes, nothing more.
    DWORD narrow_type = 0;
    same = same && QueryNarrow(key, name, &narrow_type) == data &&
           Narrow(stored) == data;
  } else {
    same = same && stored == data;
  }
  RegCloseKey(key);
  if (!same) {
    std::fprintf(stderr, "regvalue: the stored value differs from the data "
                         "given (in this code page); stored: ");
    PrintValue(stderr, stored_type, stored);
    return kFailed;
  }
  return 0;
}

int Get(const char* view, const char* name) {
  HKEY key = Open(view, KEY_QUERY_VALUE, false);
  DWORD type = 0;
  Bytes stored;
  if (key == nullptr || !QueryRaw(key, name, &type, &stored)) {
    std::fprintf(stderr, "regvalue: no such %s\n", key ? "value" : "key");
    if (key) RegCloseKey(key);
    return kNotFound;
  }
  RegCloseKey(key);
  PrintValue(stdout, type, IsString(type) ? Narrow(stored) : stored);
  return 0;
}

int Delete(const char* view, const char* name) {
  HKEY key = Open(view, KEY_SET_VALUE, false);
  if (key == nullptr) return 0;
  const LONG status = RegDeleteValueA(key, name);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    Fail("cannot delete the value", status);
  }
  return 0;
}

int DeleteKey(const char* view) {
  const LONG status = RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kHostKey, View(view), 0);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    Fail("cannot delete the key", status);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Plain "\n" line ends, for the scripts that read the output.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 3) Usage();
  const std::string command = argv[1];
  const char* view = argv[2];
  View(view);  // reject a bad view before touching anything
  if (command == "set" || command == "setwide") {
    if (argc < 5 || argc > 6) Usage();
    return Set(view, Type(argv[3]), ParseHex(argv[4]),
               argc == 6 ? argv[5] : kDefaultName, command == "setwide");
  }
  if (command == "get" || command == "delete") {
    if (argc > 4) Usage();
    const char* name = argc == 4 ? argv[3] : kDefaultName;
    if (command == "delete") return Delete(view, name);
    return Get(view, name);
  }
  if (command == "deletekey" && argc == 3) return DeleteKey(view);
  Usage();
}
