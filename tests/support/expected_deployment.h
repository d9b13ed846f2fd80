// What a run must ask of the platform, worked out from the rules the program
// follows rather than from its code or its constants, so that a slip in
// either shows: the one model that the host tests and the fuzzer hold the
// program against. It scripts the stand-in (fake_platform.h) for a set of
// faults and gives the calls the program must then make, in order.
//
// The rules: the lookup reads the host text and, when it is fully
// qualified, the value as the registry keeps it, closes the key, and takes
// the text only when it is that stored text exactly (for the string types)
// and does not end in a lone lead byte; the folder chain is appended
// component by component, each folder created right after, its attributes
// read, then held open and checked through the handle, nothing going into
// or below one that is not a plain folder (a link, a file, nothing), every
// folder held let go of innermost first at the end, and no path over 259
// bytes is passed on; each payload file whose target fits and is neither
// read-only, nor a folder, nor a reparse point is copied to a staging file
// pd<n>.tmp beside it (n from 1 to 256, passing over names that are taken),
// made writable, written through to the disk and moved over the target,
// which is then opened and removed again unless it is a file of one name
// and no reparse point; a staging file the run made and could not write
// through or move, or whose copy broke off with a disk-full or I/O error, is
// made writable and deleted.
#ifndef PLUGINDEPLOY_TESTS_SUPPORT_EXPECTED_DEPLOYMENT_H_
#define PLUGINDEPLOY_TESTS_SUPPORT_EXPECTED_DEPLOYMENT_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"

namespace expected {

// Written out here rather than taken from the program, so that a slip in
// the program's own table shows.

// The host's registry key and value, below HKEY_LOCAL_MACHINE.
inline constexpr char HOST_KEY[] = "Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp";
inline constexpr char HOST_VALUE[] = "AppPath";

// The folders and files below the host folder, in the order the program
// makes them: the model's one list of their names. Each folder lies in the
// one before it, and each file goes into the last folder before it. A
// letter names each step: P, R, W, I the Plugins, Portable2004, WMDM and
// Icons folders, L, C, O the library and the closed and open bitmaps. Tests
// name a file or folder through its letter (Name), never by its text.
struct Step {
  char letter;
  const char* name;  // the folder's own name, or the payload file's
  bool file;
};
inline constexpr Step STEPS[] = {
    {'P', "Plugins", false},
    {'R', "Portable2004", false},
    {'W', "WMDM", false},
    {'L', "Sorvalin.dll", true},
    {'I', "Icons", false},
    {'C', "Varnostelle_closed.bmp", true},
    {'O', "Varnostelle_open.bmp", true},
};

// The step of `letter`; a letter of no step ends the process at once, so
// that no test goes on checking a file or folder that is not there.
const Step& StepOf(char letter);
const char* Name(char letter);
// The step's folder below the host folder ("\Plugins\..."): a folder
// step's own, a file step's the one it goes into.
const std::string& FolderOf(const Step& step);
const std::string& FolderOf(char letter);
// What the step makes below the host folder: its folder, or its file's
// target.
const std::string& PathOf(const Step& step);

// The names of the folders that receive a file, in order.
const std::vector<std::string>& TargetFolders();

// Host text lengths at which one byte more or less changes what fits: for
// each step, the longest host text below which its path still fits and one
// byte more, and the longest host text the lookup takes.
std::size_t LongestHostFor(const Step& step);
std::vector<std::size_t> HostLengthBoundaries();

// The letters of the steps whose paths fit below a host text of `length`.
std::string StepsThatFit(std::size_t length);

// What the registry answers.
struct Registry {
  bool key_missing = false;
  bool read_fails = false;
  // The value's bytes as stored, and whether the platform adds a NUL after
  // data that lack one (as Windows does for string types).
  std::string value;
  bool terminate_if_room = false;
  // When set, the size the read reports, whatever it wrote.
  std::optional<DWORD> reported_size;
  // The value's type, and for a string type the text the registry keeps
  // (by default `value` in the code page): what the wide read gives.
  DWORD type = REG_SZ;
  std::optional<std::u16string> stored;
  bool wide_read_fails = false;
  // The ANSI code page is a double-byte one (fake_platform::CodePage).
  bool double_byte = false;
};

// The host text the lookup must yield, or nothing when it must fail.
std::optional<std::string> HostText(const Registry& registry);

// How the platform treats the calls for one payload file.
struct FileFaults {
  // What GetFileAttributesA reports for the target.
  DWORD target_attributes = INVALID_FILE_ATTRIBUTES;
  // The copy fails before it makes anything (its source is missing, say).
  DWORD copy_error = 0;
  // The copy makes its staging file and fails partway.
  DWORD break_error = 0;
  bool move_fails = false;
  // What a handle opened on the target tells once the staging file has been
  // renamed there: the run's own file, or not (someone put another name of a
  // file, or a link, at the staging name before the rename), or it cannot
  // be opened.
  enum class Placed { kOwnFile, kSecondName, kReparsePoint, kCannotOpen };
  Placed placed = Placed::kOwnFile;
};

// How the platform treats one folder of the chain, and the staging files of
// a target folder.
struct FolderFaults {
  // What is at the folder's path before the run: nothing, or an entry with
  // these attributes (a folder, a link to one, a file), which its creation
  // leaves as it is.
  DWORD planted = INVALID_FILE_ATTRIBUTES;
  bool staging_fails = false;  // GetTempFileNameA fails
  bool clears_fail = false;    // SetFileAttributesA fails
  bool deletes_fail = false;
  bool flushes_fail = false;   // FlushFileBuffers fails
  unsigned taken = 0;  // names pd1.tmp on that exist before the run
  // The folder cannot be opened to be held, or the handle tells nothing.
  bool hold_fails = false;
  bool check_fails = false;
};

// Faults name files and folders as STEPS does; a name that matches no
// payload file, or no folder of the chain, ends the process at once
// (Arrange, Deployment), so that a fault cannot miss what it means to hit
// and leave its case checking a run without it.
struct Faults {
  // Creating a folder where nothing is fails (access refused, say).
  bool folders_fail = false;
  // For each payload file, unless `files` names it.
  FileFaults every_file;
  std::map<std::string, FileFaults> files;
  // For each folder of the chain, unless `folders` names it by its own
  // name (Name). What is planted there and the faults of its hold hold for
  // any folder; the staging faults and taken names only for one that
  // receives a file, and naming them for any other ends the process too.
  FolderFaults every_folder;
  std::map<std::string, FolderFaults> folders;
};

// How many staging names the program tries for one file.
constexpr unsigned STAGING_TRIES = 256;

// Scripts the stand-in, after a reset, to answer as `registry` says and,
// below `host` when it is set, to fail as `faults` say.
void Arrange(const Registry& registry, const std::optional<std::string>& host,
             const Faults& faults);

// The calls a deployment below `host` must make under `faults`.
std::vector<fake_platform::Call> Deployment(const std::string& host,
                                            const Faults& faults = {});

// The calls a whole run must make: the error mode, the lookup and, when it
// finds a host folder, the deployment below it.
std::vector<fake_platform::Call> Run(const Registry& registry,
                                     const Faults& faults = {});
// The same calls handed to `check` one at a time, in order, without keeping
// them (a run with every staging name taken makes thousands): returns
// whether `check` accepted each.
bool Run(const Registry& registry, const Faults& faults,
         const std::function<bool(const fake_platform::Call&)>& check);

// The same calls, one line each, as fake_platform::Describe writes them.
std::vector<std::string> Describe(const std::vector<fake_platform::Call>& calls);

}  // namespace expected

#endif  // PLUGINDEPLOY_TESTS_SUPPORT_EXPECTED_DEPLOYMENT_H_
