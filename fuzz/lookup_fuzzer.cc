// Fuzz target: the whole pass (host folder lookup, then the folder chain and
// the copies) against the stand-in platform, with the registry's answer taken
// from the input. Whatever the registry says, every path that reaches the
// platform must be the host text plus one of the composed suffixes, whole and
// terminated, and every step whose path fits must be made, in order.
//
// The expected host text and calls are worked out here from the input alone,
// without the program's own constants, so a slip in those is caught too.
//
// Input layout (bytes past the end read as zero, so every input is valid):
//   byte 0      flags (Flag below)
//   bytes 1-4   the size the read reports, little-endian, with kLieAboutSize
//   bytes 5-    the value's bytes exactly as stored
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "entry/exit_status.h"
#include "entry/run.h"
#include "platform/fake_platform.h"

namespace {

using fake_platform::Call;
using fake_platform::Function;

enum Flag : std::uint8_t {
  kKeyMissing = 0x01,
  kReadFails = 0x02,
  kTerminateIfRoom = 0x04,
  kLieAboutSize = 0x08,
  kFoldersFail = 0x10,
  kCopiesFail = 0x20,
};

constexpr std::size_t kHeaderSize = 5;
// The program offers a MAX_PATH buffer; a path holds at most 259 bytes.
constexpr std::size_t kOfferedSize = 260;
constexpr std::size_t kLongestPath = 259;

constexpr char kHostKey[] = "Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp";
constexpr char kHostValue[] = "AppPath";

// Everything below the host folder that the pass may touch, in order; a copy
// names its payload file. Each path extends its parent folder's, so a step
// that fits implies its parent fitted: "fits" alone decides each step.
struct Step {
  const char* suffix;
  const char* payload;
};
constexpr Step kSteps[] = {
    {"\\Plugins", nullptr},
    {"\\Plugins\\Portable2004", nullptr},
    {"\\Plugins\\Portable2004\\WMDM", nullptr},
    {"\\Plugins\\Portable2004\\WMDM\\Sorvalin.dll", "Sorvalin.dll"},
    {"\\Plugins\\Portable2004\\WMDM\\Icons", nullptr},
    {"\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_closed.bmp",
     "Varnostelle_closed.bmp"},
    {"\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_open.bmp",
     "Varnostelle_open.bmp"},
};

struct Script {
  unsigned flags = 0;
  DWORD reported_size = 0;
  std::string value;

  bool Has(Flag flag) const { return (flags & flag) != 0; }
};

Script Parse(const std::uint8_t* data, std::size_t size) {
  const auto byte = [&](std::size_t i) -> DWORD {
    return i < size ? data[i] : 0u;
  };
  Script script;
  script.flags = byte(0);
  script.reported_size = byte(1) | byte(2) << 8 | byte(3) << 16 | byte(4) << 24;
  if (size > kHeaderSize) {
    script.value.assign(reinterpret_cast<const char*>(data) + kHeaderSize,
                        size - kHeaderSize);
  }
  return script;
}

void Arrange(const Script& script) {
  fake_platform::Reset();
  fake_platform::RegistryScript& registry = fake_platform::Registry();
  if (script.Has(kKeyMissing)) registry.open_status = ERROR_FILE_NOT_FOUND;
  if (script.Has(kReadFails)) registry.query_status = ERROR_ACCESS_DENIED;
  registry.value = script.value;
  registry.terminate_if_room = script.Has(kTerminateIfRoom);
  registry.override_reported_size = script.Has(kLieAboutSize);
  registry.reported_size = script.reported_size;
  if (script.Has(kFoldersFail)) fake_platform::FailAllDirectories();
  if (script.Has(kCopiesFail)) fake_platform::FailAllCopies();
}

// The host text the lookup must yield, or nothing when it must fail.
std::optional<std::string> ExpectedHostText(const Script& script) {
  if (script.Has(kKeyMissing) || script.Has(kReadFails)) return std::nullopt;
  // Data longer than the buffer: the read says "more data".
  if (script.value.size() > kOfferedSize) return std::nullopt;
  // The buffer as the stand-in leaves it: the data, maybe a NUL it adds, and
  // its scribble over the rest.
  std::string buffer(kOfferedSize, fake_platform::SCRIBBLE);
  buffer.replace(0, script.value.size(), script.value);
  if (script.Has(kTerminateIfRoom) && script.value.size() < kOfferedSize &&
      script.value.find('\0') == std::string::npos) {
    buffer[script.value.size()] = '\0';
  }
  const std::size_t returned =
      script.Has(kLieAboutSize) ? script.reported_size : script.value.size();
  if (returned > kOfferedSize) return std::nullopt;
  const std::string bytes = buffer.substr(0, returned);
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string::npos) return bytes.substr(0, nul);
  // 260 bytes without a NUL leave no room for one.
  if (returned > kLongestPath) return std::nullopt;
  return bytes;
}

std::uintptr_t Handle(HKEY key) {
  return reinterpret_cast<std::uintptr_t>(key);
}

std::vector<Call> ExpectedCalls(const Script& script,
                                const std::optional<std::string>& host) {
  std::vector<Call> calls;
  Call open;
  open.function = Function::kRegOpenKeyExA;
  open.key = Handle(HKEY_LOCAL_MACHINE);
  open.text = kHostKey;
  open.options = 0;
  open.access = 1;  // KEY_QUERY_VALUE and nothing else
  calls.push_back(open);
  if (script.Has(kKeyMissing)) return calls;

  Call query;
  query.function = Function::kRegQueryValueExA;
  query.key = Handle(fake_platform::OpenedKey());
  query.text = kHostValue;
  query.offered_size = kOfferedSize;
  calls.push_back(query);
  // Closed right after the read, whatever it gave, before any file call.
  Call close;
  close.function = Function::kRegCloseKey;
  close.key = Handle(fake_platform::OpenedKey());
  calls.push_back(close);
  if (!host) return calls;

  for (const Step& step : kSteps) {
    const std::string path = *host + step.suffix;
    if (path.size() > kLongestPath) continue;
    Call call;
    call.function =
        step.payload ? Function::kCopyFileA : Function::kCreateDirectoryA;
    call.text = path;
    if (step.payload) call.source = step.payload;
    calls.push_back(call);
  }
  return calls;
}

bool Same(const Call& a, const Call& b) {
  return a.function == b.function && a.key == b.key && a.text == b.text &&
         a.terminated == b.terminated && a.source == b.source &&
         a.source_terminated == b.source_terminated && a.options == b.options &&
         a.access == b.access && a.offered_size == b.offered_size &&
         a.reserved_null == b.reserved_null && a.type_null == b.type_null &&
         a.security_null == b.security_null &&
         a.fail_if_exists == b.fail_if_exists;
}

// One call per line, bytes outside printable ASCII escaped.
void PrintCalls(const char* title, const std::vector<Call>& calls) {
  std::fprintf(stderr, "%s:\n", title);
  for (const Call& call : calls) {
    std::fputs("  ", stderr);
    for (const char c : fake_platform::Describe(call)) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u < 0x7F) {
        std::fputc(u, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", u);
      }
    }
    std::fputc('\n', stderr);
  }
}

[[noreturn]] void Fail(const char* what, int status, int expected_status,
                       const std::vector<Call>& expected) {
  std::fprintf(stderr, "lookup fuzzer: %s (exit status %d, expected %d)\n",
               what, status, expected_status);
  PrintCalls("expected calls", expected);
  PrintCalls("actual calls", fake_platform::Calls());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Script script = Parse(data, size);
  Arrange(script);
  const int status = RunDeployment();

  const std::optional<std::string> host = ExpectedHostText(script);
  const std::vector<Call> expected = ExpectedCalls(script, host);
  const int expected_status = host ? EXIT_DEPLOYED : EXIT_HOST_NOT_FOUND;
  const std::vector<Call>& calls = fake_platform::Calls();

  for (const Call& call : calls) {
    if (!call.terminated || !call.source_terminated) {
      Fail("a string reached the platform with no NUL within MAX_PATH bytes",
           status, expected_status, expected);
    }
  }
  if (status != expected_status) {
    Fail("wrong exit status", status, expected_status, expected);
  }
  const auto closes = std::count_if(
      calls.begin(), calls.end(),
      [](const Call& c) { return c.function == Function::kRegCloseKey; });
  if (closes != (script.Has(kKeyMissing) ? 0 : 1)) {
    Fail("RegCloseKey not called exactly once after a successful open", status,
         expected_status, expected);
  }
  if (!std::equal(calls.begin(), calls.end(), expected.begin(), expected.end(),
                  Same)) {
    Fail("the platform calls differ from the expected ones", status,
         expected_status, expected);
  }
  return 0;
}
