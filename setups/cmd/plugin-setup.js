// What the fleet folder's batch files and the MSI ask of the plug-in beside
// this script, run by the 32-bit Windows Script Host (so that the registry
// is the 32-bit view, the one PluginDeploy.exe reads):
//
//   cscript //nologo plugin-setup.js ACTION SETUP [FOLDER]
//
// SETUP is the caller: "fleet" (the batch files) or "msi". ACTION is one of
//   deploy    after PluginDeploy.exe has deployed: compares each deployed
//             file with the payload file of its name beside this script,
//             takes this setup's share of the plug-in (below), and writes
//             the marker when the files match;
//   detect    tells whether the files below the host folder match the
//             payload beside this script, and prints one line when they do;
//   remove    gives up this setup's share, and removes the plug-in once no
//             one else holds it;
//   rollback  (the MSI's, when its install is rolled back) gives the share
//             back to FOLDER, where it was before the install (none when
//             FOLDER is empty).
//
// A share, by the Windows convention: each deployed file's reference count
// under SharedDLLs (a REG_DWORD named by the file's full path), raised once
// per setup: a setup that has no record yet raises it, and records the host
// folder it deployed into (OWNERS, a value per setup); a repair or an
// upgrade, which finds the record, does not, unless the host has moved:
// then the share moves with it. The uninstall takes the plug-in from the
// recorded folder, whatever @HOST_VALUE@ says then, lowers each count, and
// removes a file, and its count, only when the count reaches 0; counts that
// others hold are kept. The marker (HKLM\<product>\@MARKER@:
// @MARKER_VERSION@, @MARKER_FOLDER@), which a fleet tool's detection reads,
// goes once no setup of the product holds the plug-in; while a file could
// not be removed, the record, the marker and that file's count stay, and
// the removal says so.
//
// The caller learns the outcome from the exit status: for "fleet",
// @SCRIPT_ANSWER@ plus the setup status (@EXIT_DEPLOYED@ deployed or removed,
// @EXIT_FILES_DIFFER@ a deployed file differs or the step failed,
// @EXIT_NOT_REMOVED@ a file could not be removed; for detect, the detection
// script's @EXIT_DETECTED@ detected, @EXIT_NOT_DETECTED@ not), since
// Windows Script Host ends with 0 when a script does not even compile; for
// "msi", 0 when the step is done (the MSI has no status for files that
// differ: it writes no marker then) and 1 when it failed or a file could
// not be removed, which fails the install or the uninstall.
//
// build-folder.py and build-msi.py fill in the names (a line that names a
// payload file, or a folder, stands for one line per file, or per folder),
// each inside its string literal, so that any name comes through whatever
// the code page.

var HOST_KEY = "HKLM\\@HOST_KEY@", HOST_VALUE = "@HOST_VALUE@";
var SHARED_DLLS = "HKLM\\@SHARED_DLLS@";
var PRODUCT_KEY = "HKLM\\@PRODUCT_KEY@", VERSION = "@VERSION@";
var OWNERS = PRODUCT_KEY + "\\@OWNERS@", MARKER = PRODUCT_KEY + "\\@MARKER@";
var MARKER_VERSION = "@MARKER_VERSION@", MARKER_FOLDER = "@MARKER_FOLDER@";
var OWNER = "@OWNER@", RECORD = OWNERS + "\\" + OWNER;
var ANSWER = @SCRIPT_ANSWER@;
var EXIT_DEPLOYED = @EXIT_DEPLOYED@, EXIT_FILES_DIFFER = @EXIT_FILES_DIFFER@;
var EXIT_NOT_REMOVED = @EXIT_NOT_REMOVED@;
var EXIT_DETECTED = @EXIT_DETECTED@, EXIT_NOT_DETECTED = @EXIT_NOT_DETECTED@;
// Each payload file's name and its folder below the host folder; each
// folder of the chain, deepest first.
var FILES = [], FOLDERS = [];
FILES.push(["@FILE_NAME@", "@FILE_FOLDER@"]);
FOLDERS.push("@FOLDER@");

var shell = new ActiveXObject("WScript.Shell");
var fso = new ActiveXObject("Scripting.FileSystemObject");
var here = fso.GetParentFolderName(WScript.ScriptFullName);

// -- the registry -----------------------------------------------------------
// WScript.Shell reads and writes the view of this process, the 32-bit one,
// but cannot name a value named by a path (a count): it takes the last
// backslash for the end of the key; and Wine's deletes nothing (RegDelete
// is not implemented there). So counts and deletions go through reg.exe,
// told the view and given each name whole (a command line is Unicode);
// what it reads back it exports to a file of its own, in UTF-16, since what
// reg prints comes in the OEM code page (and Wine's WScript.Shell has no
// Exec either).

function read(name) {
  try { return shell.RegRead(name); } catch (e) { return null; }
}

function write(key, name, text) {
  shell.RegWrite(key + "\\" + name, text, "REG_SZ");
}

// Deletes a value, or a key (with what it holds) when `name` is null.
function forget(key, name) {
  reg('delete "' + key + '"' + (name === null ? "" : ' /v "' + name + '"') + " /f");
}

function reg(args) {
  return shell.Run("reg " + args + " /reg:32", 0, true);
}

// A folder of this run's own in Temp: one that it made, never one that
// another run (or anyone) made first.
function scratch() {
  var temp = fso.GetSpecialFolder(2).Path, stamp = new Date().getTime().toString(36);
  for (var n = 0; n < 100; n++) {
    var folder = temp + "\\PluginDeploy-" + stamp + "-" + n;
    try { fso.CreateFolder(folder); return folder; } catch (e) {}
  }
  throw new Error("no folder of its own could be made in " + temp);
}

// The lines of a key's export (itself and every key below it), or null
// when there is no such key.
function exported(key) {
  if (reg('query "' + key + '"') !== 0) return null;
  var folder = scratch(), file = folder + "\\key.reg", text = null;
  try {
    if (reg('export "' + key + '" "' + file + '" /y') === 0) text = readAll(file, UTF16);
  } finally {
    fso.DeleteFolder(folder, true);
  }
  if (text === null) throw new Error(key + " could not be read");
  return text.split(/\r?\n/);
}

// Every count, by the lower-case path (the registry ignores case).
function counts() {
  var lines = exported(SHARED_DLLS) || [], found = {};
  for (var i = 0; i < lines.length; i++) {
    var value = /^"((?:[^"\\]|\\.)*)"=dword:([0-9a-fA-F]{8})\s*$/.exec(lines[i]);
    if (value) found["=" + value[1].replace(/\\(.)/g, "$1").toLowerCase()] = parseInt(value[2], 16);
  }
  return found;
}

function countOf(found, path) {
  return found["=" + path.toLowerCase()] || 0;
}

function setCount(path, n) {
  var status = n > 0
      ? reg('add "' + SHARED_DLLS + '" /v "' + path + '" /t REG_DWORD /d ' + n + " /f")
      : reg('delete "' + SHARED_DLLS + '" /v "' + path + '" /f');
  if (status !== 0) throw new Error("the count of " + path + " could not be set");
}

// Removes a key when it holds neither a value nor a key, then each parent
// below HKLM\Software that is left so.
function prune(key) {
  while (!/^HKLM\\Software$/i.test(key)) {
    var lines = exported(key), listed = 0;
    if (lines === null) return;
    for (var i = 0; i < lines.length; i++) if (/^["@\[]/.test(lines[i])) listed++;
    if (listed > 1) return;
    forget(key, null);
    key = key.replace(/\\[^\\]*$/, "");
  }
}

// -- the files --------------------------------------------------------------

function deployedPath(host, file) {
  return host + "\\" + file[1] + "\\" + file[0];
}

// A text stream is all that JScript can read here (ADODB.Stream does not
// work under Wine), so each file is read twice: as UTF-16, which takes
// every pair of bytes as it is, and in the ANSI code page, which also holds
// the last byte of a file of odd size; with the sizes, the two readings
// differ wherever the bytes do. (In a double-byte code page, two invalid
// last bytes read alike.)
var FOR_READING = 1, ANSI = 0, UTF16 = -1;

function readAll(path, format) {
  var stream = fso.OpenTextFile(path, FOR_READING, false, format);
  var text = stream.AtEndOfStream ? "" : stream.ReadAll();
  stream.Close();
  return text;
}

// A file that cannot be read (held open by another program without read
// sharing, say) is not shown to match.
function same(payload, deployed) {
  if (!fso.FileExists(payload) || !fso.FileExists(deployed)) return false;
  if (fso.GetFile(payload).Size !== fso.GetFile(deployed).Size) return false;
  try {
    return readAll(payload, UTF16) === readAll(deployed, UTF16)
        && readAll(payload, ANSI) === readAll(deployed, ANSI);
  } catch (e) {
    return false;
  }
}

function deployedMatch(host) {
  for (var i = 0; i < FILES.length; i++) {
    if (!same(here + "\\" + FILES[i][0], deployedPath(host, FILES[i]))) return false;
  }
  return true;
}

// -- the share ----------------------------------------------------------------

function take(host) {
  var found = counts();
  for (var i = 0; i < FILES.length; i++) {
    var path = deployedPath(host, FILES[i]);
    setCount(path, countOf(found, path) + 1);
  }
}

// Gives up one count of each file below `host`: the files whose count this
// was the last are removed first, and only when all of them went are the
// others' counts lowered, so that a removal that failed can be run again;
// then each folder of the chain that is left empty. True when no file of
// the last owner is left.
function release(host) {
  var last = [], shared = [], left = false, found = counts(), i;
  for (i = 0; i < FILES.length; i++) {
    var path = deployedPath(host, FILES[i]), n = countOf(found, path);
    if (n > 1) shared.push([path, n]); else last.push([path, n]);
  }
  for (i = 0; i < last.length; i++) {
    if (fso.FileExists(last[i][0])) {
      try { fso.DeleteFile(last[i][0], true); } catch (e) {}
    }
    if (fso.FileExists(last[i][0])) left = true;
    else if (last[i][1] > 0) setCount(last[i][0], 0);
  }
  if (!left) {
    for (i = 0; i < shared.length; i++) setCount(shared[i][0], shared[i][1] - 1);
  }
  // Deepest first, each only when empty: a folder that holds a file of
  // someone else's stays, and so do the folders above it.
  for (i = 0; i < FOLDERS.length; i++) {
    var folder = host + "\\" + FOLDERS[i];
    if (fso.FolderExists(folder) && fso.GetFolder(folder).Files.Count === 0
        && fso.GetFolder(folder).SubFolders.Count === 0) {
      try { fso.DeleteFolder(folder, false); } catch (e) {}
    }
  }
  return !left;
}

function sameFolder(a, b) {
  return a.toLowerCase() === b.toLowerCase();
}

// Drops this setup's record, and, when no other setup of the product holds
// the plug-in, the marker; then whatever of the product's keys is empty.
function disown() {
  forget(OWNERS, OWNER);
  prune(OWNERS);
  if (exported(OWNERS) === null) {
    forget(MARKER, MARKER_VERSION);
    forget(MARKER, MARKER_FOLDER);
    prune(MARKER);
  }
}

function deploy(record) {
  var host = read(HOST_KEY + "\\" + HOST_VALUE);
  if (host === null) return EXIT_FILES_DIFFER;
  var matched = deployedMatch(host), before = read(record);
  if (before === null || !sameFolder(before, host)) {
    if (before !== null) release(before);
    take(host);
    write(OWNERS, OWNER, host);
  }
  if (!matched) {
    forget(MARKER, MARKER_VERSION);
    return EXIT_FILES_DIFFER;
  }
  write(MARKER, MARKER_FOLDER, host);
  write(MARKER, MARKER_VERSION, VERSION);
  return EXIT_DEPLOYED;
}

function remove(record) {
  var folder = read(record);
  // A setup with no record (one of a release before the records) removes
  // the plug-in from the host's folder, as it did.
  if (folder === null) folder = read(HOST_KEY + "\\" + HOST_VALUE);
  if (folder !== null && !release(folder)) return EXIT_NOT_REMOVED;
  disown();
  return EXIT_DEPLOYED;
}

function rollback(record, before) {
  var now = read(record);
  if (now !== null && (before === "" || !sameFolder(now, before))) release(now);
  if (before === "") {
    disown();
  } else if (now === null || !sameFolder(now, before)) {
    take(before);
    write(OWNERS, OWNER, before);
  }
  return EXIT_DEPLOYED;
}

function detect() {
  var host = read(HOST_KEY + "\\" + HOST_VALUE);
  if (host === null || !deployedMatch(host)) return EXIT_NOT_DETECTED;
  WScript.Echo("PluginDeploy plug-in detected in " + host);
  return EXIT_DETECTED;
}

var args = WScript.Arguments, status = null, setup = args.length > 1 ? args(1) : "";
try {
  if (setup !== "fleet" && setup !== "msi") throw new Error("no such caller: " + setup);
  switch (args(0)) {
    case "deploy": status = deploy(RECORD); break;
    case "detect": status = detect(); break;
    case "remove": status = remove(RECORD); break;
    case "rollback": status = rollback(RECORD, args.length > 2 ? args(2) : ""); break;
    default: throw new Error("no such action: " + args(0));
  }
} catch (e) {
  WScript.StdErr.WriteLine("plugin-setup.js: " + (e.message || e.description));
}
if (setup === "msi") WScript.Quit(status === EXIT_DEPLOYED || status === EXIT_FILES_DIFFER ? 0 : 1);
// A step that failed is a removal that did not remove, a detection that
// found nothing, a deployment not shown to match.
if (status === null) {
  status = args.length > 0 && args(0) === "remove" ? EXIT_NOT_REMOVED
      : args.length > 0 && args(0) === "detect" ? EXIT_NOT_DETECTED : EXIT_FILES_DIFFER;
}
WScript.Quit(ANSWER + status);
