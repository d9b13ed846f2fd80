// calltrace.exe: runs a program under a minimal debugger and writes down, in
// call order, every call that the program's own image makes to the platform
// functions PluginDeploy may use (platform/platform_calls.h), with their
// exact arguments and results.
//
// Wine's relay trace cannot give this: it shortens string arguments to about
// 290 escaped characters (a backslash costs two, a non-ASCII byte four) and
// shows pointers rather than what they point to. So a long or double-byte
// path cannot be read whole from it, nor the buffer size offered to
// RegQueryValueExA. Here the arguments are read from the debuggee's stack
// and memory directly.
//
//   calltrace.exe OUTFILE PROGRAM.exe [args...]
//   CALLTRACE_SCRIBBLE=HH: fill the read buffer with byte 0xHH first
//
// OUTFILE and PROGRAM may be Windows paths or, under Wine, Unix paths. The
// program runs in the current directory with the rest of the command line
// passed on untouched. OUTFILE gets one JSON object per call,
// {"fn":NAME,"args":[...],"result":N}, then {"exit":N}; calltrace exits with
// the program's exit status, or 125 when it could not trace at all. A call
// the program died in has "result":null, and an exception that ends the
// program is written as {"fn":"exception",...}.
//
// Each argument is recorded by the kind its C type says (Kind below), so a
// call added to the list is traced with no change here unless it brings a
// parameter type of a new kind, which then fails to compile until it has
// one:
//   {"kind":"text","hex":..,"terminated":..}   a narrow string read
//   {"kind":"wide_text","hex":..,"terminated":..}  a UTF-16 string read,
//                                               its bytes as they are
//   {"kind":"number","value":N}, {"kind":"handle","value":N}
//   {"kind":"byte","value":N}                   the low byte of its slot
//   {"kind":"pointer","null":..}                a pointer not looked into
//   {"kind":"dword","null":..,"in":N,"out":N}   a DWORD read before and after
//   {"kind":"handle_out","null":..,"out":N}     a handle written by the call
//   {"kind":"text_out","null":..,"hex":..,"terminated":..}  a string written
// A byte buffer followed by a DWORD size is a pointer whose bytes are
// scribbled on first (CALLTRACE_SCRIBBLE).
//
// How: at the program's entry point (its imports are bound by then) the
// import address table is read from the debuggee, and an int3 goes on the
// address each watched slot holds, wherever that resolves to. A hit counts
// only if its return address lies inside the program's image; a temporary
// int3 on that return address then gives the result. A function's breakpoint
// is re-armed after single-stepping over the instruction it covers. Calls
// made through GetProcAddress or delay-loaded imports are not seen.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tool_support.h"

namespace {

constexpr int kTraceFailed = 125;
// The longest string read from the debuggee; a longer one is recorded as
// unterminated.
constexpr DWORD kMaxString = 1024;
constexpr BYTE kInt3 = 0xCC;
constexpr DWORD kTrapFlag = 0x100;
// A WoW64 debuggee's first breakpoint on a 64-bit Windows.
constexpr DWORD kWx86Breakpoint = 0x4000001F;

// How an argument is recorded, from its C type.
enum Kind {
  kText, kWideText, kNumber, kByte, kHandle, kPointer, kBuffer, kDword, kHandleOut,
  kTextOut
};

template <typename T>
struct KindOf;  // a parameter type of no known kind does not compile
template <> struct KindOf<LPCSTR> { static constexpr Kind value = kText; };
template <> struct KindOf<LPCWSTR> { static constexpr Kind value = kWideText; };
template <> struct KindOf<LPSTR> { static constexpr Kind value = kTextOut; };
template <> struct KindOf<UINT> { static constexpr Kind value = kNumber; };
template <> struct KindOf<DWORD> { static constexpr Kind value = kNumber; };
template <> struct KindOf<BOOL> { static constexpr Kind value = kNumber; };
// The caller pushes a byte in a slot of four whose upper bytes mean nothing.
template <> struct KindOf<BYTE> { static constexpr Kind value = kByte; };
template <> struct KindOf<HKEY> { static constexpr Kind value = kHandle; };
template <> struct KindOf<HANDLE> { static constexpr Kind value = kHandle; };
// A wide buffer that a conversion fills, and the information a handle
// gives, are not looked into.
template <> struct KindOf<LPWSTR> { static constexpr Kind value = kPointer; };
template <>
struct KindOf<LPBY_HANDLE_FILE_INFORMATION> { static constexpr Kind value = kPointer; };
template <> struct KindOf<PHKEY> { static constexpr Kind value = kHandleOut; };
template <> struct KindOf<LPDWORD> { static constexpr Kind value = kDword; };
template <> struct KindOf<LPBYTE> { static constexpr Kind value = kBuffer; };
template <>
struct KindOf<LPSECURITY_ATTRIBUTES> { static constexpr Kind value = kPointer; };

constexpr DWORD kMaxArgs = 7;

struct FnInfo {
  const char* name;
  DWORD arg_count;  // stdcall: the callee pops these
  Kind kinds[kMaxArgs];
};

template <typename Result, typename... Params>
constexpr FnInfo Info(const char* name, Result(WINAPI*)(Params...)) {
  static_assert(sizeof...(Params) <= kMaxArgs, "more arguments than recorded");
  return FnInfo{name, sizeof...(Params), {KindOf<Params>::value...}};
}

const FnInfo kFns[] = {
#define PLATFORM_CALL(dll, result, name, parameters) Info(#name, &::name),
#define IMAGE_CALL(dll, result, name, parameters)
#include "platform/platform_calls.h"
#undef PLATFORM_CALL
#undef IMAGE_CALL
};
constexpr int kFnCount = sizeof kFns / sizeof kFns[0];

enum BpKind { kEntryBp, kFnBp, kReturnBp };

struct Breakpoint {
  BpKind kind;
  int fn;  // for kFnBp
  BYTE original;
};

// A watched call from the image, waiting for its return.
struct Pending {
  DWORD thread_id;
  DWORD return_address;
  DWORD esp_after;  // ESP once the callee has returned and popped its args
  int fn;
  DWORD args[kMaxArgs];
  std::vector<std::string> arg_json;  // each argument, as far as known at entry
};

struct Tracer {
  HANDLE process = nullptr;
  DWORD image_base = 0;
  DWORD image_size = 0;
  std::map<DWORD, HANDLE> threads;
  std::map<DWORD, Breakpoint> breakpoints;
  std::map<DWORD, DWORD> rearm;  // thread id -> breakpoint to re-arm
  std::vector<Pending> pending;
  FILE* out = nullptr;
  bool seen_loader_break = false;
  // With CALLTRACE_SCRIBBLE=HH, the read buffer is filled with byte 0xHH
  // before RegQueryValueExA runs: a fresh Wine process has zeros where a
  // real machine's stack holds leftovers, which would hide a program that
  // relies on bytes the read did not return.
  bool scribble = false;
  BYTE scribble_byte = 0;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "calltrace: %s (error %lu)\n", what,
               static_cast<unsigned long>(GetLastError()));
  std::exit(kTraceFailed);
}

LPVOID At(DWORD address) {
  return reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(address));
}

bool Read(const Tracer& t, DWORD address, void* buffer, DWORD size) {
  SIZE_T done = 0;
  return ReadProcessMemory(t.process, At(address), buffer, size, &done) &&
         done == size;
}

DWORD ReadDword(const Tracer& t, DWORD address) {
  DWORD value = 0;
  if (!Read(t, address, &value, sizeof value)) Fail("cannot read debuggee");
  return value;
}

// The DWORD an argument points to, as JSON: null for a NULL pointer, and
// "unreadable" for one into no readable memory.
std::string PointedDword(const Tracer& t, DWORD address) {
  DWORD value = 0;
  if (address == 0) return "null";
  if (!Read(t, address, &value, sizeof value)) return "\"unreadable\"";
  return std::to_string(value);
}

bool WriteCode(const Tracer& t, DWORD address, BYTE value) {
  DWORD old = 0;
  if (!VirtualProtectEx(t.process, At(address), 1, PAGE_EXECUTE_READWRITE,
                        &old)) {
    return false;
  }
  SIZE_T done = 0;
  const bool ok =
      WriteProcessMemory(t.process, At(address), &value, 1, &done) && done == 1;
  VirtualProtectEx(t.process, At(address), 1, old, &old);
  FlushInstructionCache(t.process, At(address), 1);
  return ok;
}

// Fills the `*size_address` bytes at `data` with the scribble byte.
void Scribble(const Tracer& t, DWORD data, DWORD size_address) {
  DWORD size = 0;
  if (data == 0 || !Read(t, size_address, &size, sizeof size)) return;
  const std::vector<BYTE> fill(size, t.scribble_byte);
  SIZE_T done = 0;
  if (!WriteProcessMemory(t.process, At(data), fill.data(), size, &done) ||
      done != size) {
    Fail("cannot scribble on the read buffer");
  }
}

void Arm(Tracer* t, DWORD address, BpKind kind, int fn) {
  BYTE original = 0;
  if (!Read(*t, address, &original, 1) || !WriteCode(*t, address, kInt3)) {
    Fail("cannot set a breakpoint");
  }
  t->breakpoints[address] = Breakpoint{kind, fn, original};
}

// --- JSON -----------------------------------------------------------------

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

std::string HexNumber(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%lx\"", static_cast<unsigned long>(value));
  return text;
}

std::string Number(DWORD value) { return std::to_string(value); }

std::string Bool(bool value) { return value ? "true" : "false"; }

void Field(std::string* json, const char* name, const std::string& value) {
  *json += ",\"";
  *json += name;
  *json += "\":";
  *json += value;
}

// A narrow string argument: its bytes up to the first NUL, read from the
// debuggee up to kMaxString bytes. A NULL pointer, or memory that cannot be
// read, gives "terminated":false with what could be read.
void StringFields(const Tracer& t, std::string* json, DWORD address) {
  std::string bytes;
  bool terminated = false;
  DWORD at = address;
  while (address != 0 && bytes.size() < kMaxString && !terminated) {
    // Read up to the page end at most, so that a string just before an
    // unmapped page is still read whole.
    const DWORD page_left = 0x1000 - (at & 0xFFF);
    const DWORD want =
        std::min<DWORD>(page_left, kMaxString - static_cast<DWORD>(bytes.size()));
    char chunk[0x1000];
    if (!Read(t, at, chunk, want)) break;
    for (DWORD i = 0; i < want; ++i) {
      if (chunk[i] == '\0') {
        terminated = true;
        break;
      }
      bytes += chunk[i];
    }
    at += want;
  }
  Field(json, "hex", "\"" + Hex(bytes) + "\"");
  Field(json, "terminated", Bool(terminated));
}

// A UTF-16 string argument, the same way: its units up to the first NUL,
// as little-endian bytes, up to kMaxString units.
void WideStringFields(const Tracer& t, std::string* json, DWORD address) {
  std::string bytes;
  bool terminated = false;
  for (DWORD at = address; address != 0 && bytes.size() < 2 * kMaxString; at += 2) {
    WCHAR unit = 0;
    if (!Read(t, at, &unit, sizeof unit)) break;
    if (unit == 0) {
      terminated = true;
      break;
    }
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  Field(json, "hex", "\"" + Hex(bytes) + "\"");
  Field(json, "terminated", Bool(terminated));
}

void WriteLine(Tracer* t, const std::string& json) {
  std::fputs(json.c_str(), t->out);
  std::fputc('\n', t->out);
  std::fflush(t->out);
}

// --- the debuggee's image ---------------------------------------------------

// Reads the main image's headers and puts a breakpoint on its entry point.
void OnProcessCreated(Tracer* t, DWORD base) {
  t->image_base = base;
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS32 nt;
  if (!Read(*t, base, &dos, sizeof dos) ||
      !Read(*t, base + static_cast<DWORD>(dos.e_lfanew), &nt, sizeof nt) ||
      nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Fail("the program is not a 32-bit PE image");
  }
  t->image_size = nt.OptionalHeader.SizeOfImage;
  Arm(t, base + nt.OptionalHeader.AddressOfEntryPoint, kEntryBp, -1);
}

// With the imports bound, arms the functions the watched IAT slots point to.
void ArmImports(Tracer* t) {
  const DWORD base = t->image_base;
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS32 nt;
  Read(*t, base, &dos, sizeof dos);
  Read(*t, base + static_cast<DWORD>(dos.e_lfanew), &nt, sizeof nt);
  const IMAGE_DATA_DIRECTORY& dir =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  bool found[kFnCount] = {};
  for (DWORD d = dir.VirtualAddress; dir.VirtualAddress != 0;
       d += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    if (!Read(*t, base + d, &desc, sizeof desc)) Fail("cannot read imports");
    if (desc.Name == 0) break;
    const DWORD names = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk
                                                     : desc.FirstThunk;
    for (DWORD i = 0;; ++i) {
      const DWORD entry = ReadDword(*t, base + names + 4 * i);
      if (entry == 0) break;
      if (entry & IMAGE_ORDINAL_FLAG32) continue;
      // The name follows a two-byte hint; it is read no further than its
      // page, which may be the image's last.
      const DWORD at = base + entry + 2;
      char name[64] = {};
      Read(*t, at, name, std::min<DWORD>(sizeof name - 1, 0x1000 - (at & 0xFFF)));
      for (int f = 0; f < kFnCount; ++f) {
        if (std::strcmp(name, kFns[f].name) != 0) continue;
        const DWORD target = ReadDword(*t, base + desc.FirstThunk + 4 * i);
        if (t->breakpoints.count(target) == 0) Arm(t, target, kFnBp, f);
        found[f] = true;
      }
    }
  }
  for (int f = 0; f < kFnCount; ++f) {
    if (!found[f]) {
      std::fprintf(stderr, "calltrace: the program does not import %s\n",
                   kFns[f].name);
    }
  }
}

bool InImage(const Tracer& t, DWORD address) {
  return address >= t.image_base && address - t.image_base < t.image_size;
}

// --- breakpoint hits --------------------------------------------------------

HANDLE Thread(Tracer* t, DWORD id) {
  auto it = t->threads.find(id);
  if (it != t->threads.end()) return it->second;
  HANDLE h = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
  if (h == nullptr) Fail("cannot open a debuggee thread");
  t->threads[id] = h;
  return h;
}

CONTEXT GetContext(HANDLE thread) {
  CONTEXT context;
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (!GetThreadContext(thread, &context)) Fail("cannot read a thread context");
  return context;
}

void SetContext(HANDLE thread, const CONTEXT& context) {
  if (!SetThreadContext(thread, &context)) Fail("cannot set a thread context");
}

// Puts the original byte back, runs the one instruction there with the trap
// flag, and re-arms the breakpoint on the single-step that follows.
void StepOver(Tracer* t, HANDLE thread, DWORD thread_id, DWORD address,
              CONTEXT* context) {
  WriteCode(*t, address, t->breakpoints[address].original);
  context->Eip = address;
  context->EFlags |= kTrapFlag;
  SetContext(thread, *context);
  t->rearm[thread_id] = address;
}

void OnFunctionEntry(Tracer* t, DWORD thread_id, DWORD address, int fn) {
  HANDLE thread = Thread(t, thread_id);
  CONTEXT context = GetContext(thread);
  const DWORD return_address = ReadDword(*t, context.Esp);
  if (InImage(*t, return_address)) {
    Pending p{};
    p.thread_id = thread_id;
    p.return_address = return_address;
    p.esp_after = context.Esp + 4 + 4 * kFns[fn].arg_count;
    p.fn = fn;
    for (DWORD i = 0; i < kFns[fn].arg_count; ++i) {
      p.args[i] = ReadDword(*t, context.Esp + 4 + 4 * i);
    }
    const FnInfo& info = kFns[fn];
    for (DWORD i = 0; i < info.arg_count; ++i) {
      const DWORD a = p.args[i];
      const Kind kind = info.kinds[i];
      std::string json;
      switch (kind) {
        case kText:
          json = "{\"kind\":\"text\"";
          StringFields(*t, &json, a);
          break;
        case kWideText:
          json = "{\"kind\":\"wide_text\"";
          WideStringFields(*t, &json, a);
          break;
        case kNumber:
          json = "{\"kind\":\"number\"";
          Field(&json, "value", Number(a));
          break;
        case kByte:
          json = "{\"kind\":\"byte\"";
          Field(&json, "value", Number(a & 0xFF));
          break;
        case kHandle:
          json = "{\"kind\":\"handle\"";
          Field(&json, "value", Number(a));
          break;
        case kPointer:
        case kBuffer:
          json = "{\"kind\":\"pointer\"";
          Field(&json, "null", Bool(a == 0));
          // A buffer is scribbled on for as many bytes as its size says.
          if (kind == kBuffer && t->scribble && i + 1 < info.arg_count &&
              info.kinds[i + 1] == kDword) {
            Scribble(*t, a, p.args[i + 1]);
          }
          break;
        case kDword:
          json = "{\"kind\":\"dword\"";
          Field(&json, "null", Bool(a == 0));
          Field(&json, "in", PointedDword(*t, a));
          break;
        case kHandleOut:
          json = "{\"kind\":\"handle_out\"";
          Field(&json, "null", Bool(a == 0));
          break;
        case kTextOut:
          json = "{\"kind\":\"text_out\"";
          Field(&json, "null", Bool(a == 0));
          break;
      }
      p.arg_json.push_back(json);
    }
    bool armed = false;
    for (const Pending& other : t->pending) {
      armed = armed || other.return_address == return_address;
    }
    t->pending.push_back(p);
    if (!armed) Arm(t, return_address, kReturnBp, fn);
  }
  StepOver(t, thread, thread_id, address, &context);
}

// A call's line of the record: its name, its arguments as far as they are
// known, and `result` (JSON).
std::string Record(const Pending& p, const std::string& result) {
  std::string json = std::string("{\"fn\":\"") + kFns[p.fn].name + "\",\"args\":[";
  for (std::size_t i = 0; i < p.arg_json.size(); ++i) {
    json += (i == 0 ? "" : ",") + p.arg_json[i] + "}";
  }
  json += "]";
  Field(&json, "result", result);
  return json + "}";
}

void OnReturn(Tracer* t, DWORD thread_id, DWORD address) {
  HANDLE thread = Thread(t, thread_id);
  CONTEXT context = GetContext(thread);
  std::size_t match = t->pending.size();
  for (std::size_t i = 0; i < t->pending.size(); ++i) {
    const Pending& p = t->pending[i];
    if (p.thread_id == thread_id && p.return_address == address &&
        p.esp_after == context.Esp) {
      match = i;
    }
  }
  if (match == t->pending.size()) {
    // Not the return we wait for: the image merely runs through here.
    StepOver(t, thread, thread_id, address, &context);
    return;
  }
  Pending p = t->pending[match];
  t->pending.erase(t->pending.begin() + static_cast<std::ptrdiff_t>(match));
  const DWORD result = context.Eax;
  // What the call wrote through its pointers, now that it has returned.
  const FnInfo& info = kFns[p.fn];
  for (DWORD i = 0; i < info.arg_count; ++i) {
    std::string& arg = p.arg_json[i];
    const DWORD a = p.args[i];
    if (info.kinds[i] == kDword) Field(&arg, "out", PointedDword(*t, a));
    if (info.kinds[i] == kHandleOut) Field(&arg, "out", PointedDword(*t, a));
    if (info.kinds[i] == kTextOut && a != 0) StringFields(*t, &arg, a);
  }
  WriteLine(t, Record(p, Number(result)));

  bool still_waiting = false;
  for (const Pending& other : t->pending) {
    still_waiting = still_waiting || other.return_address == address;
  }
  if (!still_waiting) {
    WriteCode(*t, address, t->breakpoints[address].original);
    t->breakpoints.erase(address);
  }
  context.Eip = address;
  SetContext(thread, context);
}

// Calls that never returned (the program died inside them) are written
// down all the same, with no result.
void FlushPending(Tracer* t) {
  for (const Pending& p : t->pending) WriteLine(t, Record(p, "null"));
  t->pending.clear();
}

DWORD OnException(Tracer* t, const DEBUG_EVENT& event) {
  const EXCEPTION_DEBUG_INFO& info = event.u.Exception;
  const DWORD code = info.ExceptionRecord.ExceptionCode;
  const DWORD address = static_cast<DWORD>(
      reinterpret_cast<ULONG_PTR>(info.ExceptionRecord.ExceptionAddress));
  const DWORD thread_id = event.dwThreadId;

  if (code == EXCEPTION_BREAKPOINT || code == kWx86Breakpoint) {
    auto it = t->breakpoints.find(address);
    if (it == t->breakpoints.end()) {
      if (!t->seen_loader_break) {
        t->seen_loader_break = true;
        return DBG_CONTINUE;
      }
      return DBG_EXCEPTION_NOT_HANDLED;
    }
    const Breakpoint bp = it->second;
    if (bp.kind == kEntryBp) {
      WriteCode(*t, address, bp.original);
      t->breakpoints.erase(it);
      HANDLE thread = Thread(t, thread_id);
      CONTEXT context = GetContext(thread);
      context.Eip = address;
      SetContext(thread, context);
      ArmImports(t);
    } else if (bp.kind == kFnBp) {
      OnFunctionEntry(t, thread_id, address, bp.fn);
    } else {
      OnReturn(t, thread_id, address);
    }
    return DBG_CONTINUE;
  }
  if (code == EXCEPTION_SINGLE_STEP) {
    auto it = t->rearm.find(thread_id);
    if (it == t->rearm.end()) return DBG_EXCEPTION_NOT_HANDLED;
    const DWORD rearm = it->second;
    t->rearm.erase(it);
    if (t->breakpoints.count(rearm) != 0) WriteCode(*t, rearm, kInt3);
    return DBG_CONTINUE;
  }
  if (!info.dwFirstChance) {
    FlushPending(t);
    std::string json = "{\"fn\":\"exception\"";
    Field(&json, "code", HexNumber(code));
    Field(&json, "address", HexNumber(address));
    json += "}";
    WriteLine(t, json);
  }
  return DBG_EXCEPTION_NOT_HANDLED;
}

}  // namespace

int main() {
  const std::vector<tool::Arg> args = tool::Args();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: calltrace.exe OUTFILE PROGRAM.exe [args...]\n");
    return 2;
  }
  const std::wstring out_path = tool::WindowsPath(args[0].value);
  const std::wstring program = tool::WindowsPath(args[1].value);
  // The program's own arguments go on exactly as they were written.
  std::wstring command_line = L"\"" + program + L"\"" + args[1].end;

  Tracer t;
  if (const char* scribble = std::getenv("CALLTRACE_SCRIBBLE")) {
    t.scribble = true;
    t.scribble_byte = static_cast<BYTE>(std::strtoul(scribble, nullptr, 16));
  }
  t.out = _wfopen(out_path.c_str(), L"wb");
  if (t.out == nullptr) Fail("cannot open OUTFILE");

  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  if (!CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr,
                      FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                      &startup, &info)) {
    Fail("cannot start PROGRAM");
  }

  for (;;) {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) Fail("WaitForDebugEvent failed");
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        const CREATE_PROCESS_DEBUG_INFO& created = event.u.CreateProcessInfo;
        if (created.hFile != nullptr) CloseHandle(created.hFile);
        t.process = created.hProcess;
        t.threads[event.dwThreadId] = created.hThread;
        OnProcessCreated(&t, static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(
                                 created.lpBaseOfImage)));
        break;
      }
      case CREATE_THREAD_DEBUG_EVENT:
        t.threads[event.dwThreadId] = event.u.CreateThread.hThread;
        break;
      case EXIT_THREAD_DEBUG_EVENT:
        t.threads.erase(event.dwThreadId);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        status = OnException(&t, event);
        break;
      case EXIT_PROCESS_DEBUG_EVENT: {
        const DWORD code = event.u.ExitProcess.dwExitCode;
        FlushPending(&t);
        WriteLine(&t, "{\"exit\":" + Number(code) + "}");
        std::fclose(t.out);
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return static_cast<int>(code);
      }
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
}
