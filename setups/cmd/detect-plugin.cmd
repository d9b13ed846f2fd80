@set @compare=1 /*
@echo off
rem Tells whether the plug-in is deployed: exit 0, and one line on standard
rem output, only when the host application is installed and each of the
rem payload files in its plug-in folders holds the same bytes as the payload
rem file of its name beside this file; exit 1, with nothing on standard
rem output, otherwise. That is a fleet tool's detection rule as Intune and
rem Configuration Manager read a script's (exit 0 and some output:
rem detected), and deploy-plugin.cmd's own check after a run.
rem
rem Size and time stamp would not do: a different file of the same size
rem and time stamp would pass. cmd cannot read a file's bytes itself, and
rem fc /b and certutil are stubs that report success under Wine, so the
rem bytes are compared by Windows Script Host's JScript, at the end of this
rem same file: cmd reads the first line as the setting of a variable that
rem nothing reads, JScript as the setting of a conditional-compilation
rem variable followed by a comment around the batch part. cscript goes by
rem a file's extension (Wine's takes no //E:), so it runs a copy of this
rem file named .js, in %TEMP%: the folder of this file may be a share that
rem cannot be written.
setlocal EnableExtensions
set "HOST_KEY=HKLM\@HOST_KEY@"
set "HOST_VALUE=@HOST_VALUE@"

rem PluginDeploy.exe is a 32-bit program and reads the 32-bit view of the
rem registry; a fleet tool's agent or a 64-bit cmd reads the 64-bit view
rem unless /reg:32 asks for the program's. The answer of reg goes through a
rem file: Wine's cmd runs the command of a for /f through a file of its
rem own in %TEMP%, which it leaves there (and with a space in %TEMP% it
rem reads nothing at all).
set "host="
set "answer=%TEMP%\PluginDeploy-host-%RANDOM%.txt"
reg query "%HOST_KEY%" /v "%HOST_VALUE%" /reg:32 >"%answer%" 2>nul
for /f "usebackq tokens=1,2,*" %%A in ("%answer%") do (
  if /i "%%A"=="%HOST_VALUE%" set "host=%%C"
)
del "%answer%"
if not defined host exit /b 1

rem The payload is the one beside this file, wherever it was started from.
set "compare=%TEMP%\PluginDeploy-compare-%RANDOM%.js"
rem (On a line of its own: Wine's cmd runs what follows || even after a
rem command that worked.)
copy /y "%~f0" "%compare%" >nul
if errorlevel 1 exit /b 1
rem Each payload file beside this file and its deployed copy, a pair of
rem arguments each (build-folder.py fills in the names of the deployment's
rem table: the line that names a payload file stands for one per file).
set "pairs="
set pairs=%pairs% "%~dp0@FILE_NAME@" "%host%\@FILE_FOLDER@\@FILE_NAME@"
cscript //nologo "%compare%" %pairs%
set "compared=%ERRORLEVEL%"
del "%compare%"
rem cscript ends with 0 when the script does not even compile (Wine's
rem does), so only the script's own "the same" (10) means the same.
if not "%compared%"=="10" exit /b 1
echo PluginDeploy plug-in detected in %host%
exit /b 0
*/

// Exit 10 when each pair of arguments names two files of the same bytes,
// 1 when a file is missing or a pair differs. A text stream is all that
// JScript can read here (ADODB.Stream does not work under Wine), so each
// file is read twice: as UTF-16, which takes every pair of bytes as it
// is, and in the ANSI code page, which also holds the last byte of a file
// of odd size; with the sizes, the two readings differ wherever the bytes
// do. (In a double-byte code page, two invalid last bytes read alike.)
var files = new ActiveXObject("Scripting.FileSystemObject");
var FOR_READING = 1, ANSI = 0, UTF16 = -1, SAME = 10, DIFFERENT = 1;

function read(path, format) {
  var stream = files.OpenTextFile(path, FOR_READING, false, format);
  var text = stream.AtEndOfStream ? "" : stream.ReadAll();
  stream.Close();
  return text;
}

function same(payload, deployed) {
  if (!files.FileExists(payload) || !files.FileExists(deployed)) return false;
  if (files.GetFile(payload).Size !== files.GetFile(deployed).Size) return false;
  return read(payload, UTF16) === read(deployed, UTF16)
      && read(payload, ANSI) === read(deployed, ANSI);
}

var args = WScript.Arguments;
for (var i = 0; i + 1 < args.length; i += 2) {
  if (!same(args(i), args(i + 1))) WScript.Quit(DIFFERENT);
}
WScript.Quit(args.length > 0 && args.length % 2 === 0 ? SAME : DIFFERENT);
