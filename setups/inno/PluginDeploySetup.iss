; A silent Inno Setup installer that carries PluginDeploy.exe and its
; payload, runs it, checks what it deployed, and turns the outcome into its
; own exit status:
;
;   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match the
;      payload
;   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status);
;      nothing was deployed. Inno Setup's own "failed to initialize" and
;      "Windows too old" are 1 too: the setup's log (/LOG=file) tells them
;      apart.
;   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended with
;      a status it never gives
;   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy failed,
;      and an older file may still be there)
;
; Once the program has deployed (exit @EXIT_DEPLOYED@), the setup registers itself in Add
; or Remove Programs with an uninstaller, and takes its share of the
; plug-in (in the 32-bit view, plugindeploy.ownership): on its first install
; it raises each deployed file's count under SharedDLLs by one and records
; the host folder it deployed into; a repair or an upgrade finds the record
; and counts nothing again, unless the host has moved, when the share moves
; with it. After a deployment whose files match the payload it writes the
; marker that a fleet tool's detection reads (@MARKER_VERSION@, @MARKER_FOLDER@). The
; uninstaller takes the plug-in from the recorded folder, whatever @HOST_VALUE@
; says then: it lowers each count, removes a file only when its count
; reaches 0 (and the count with it), then each folder of the chain that is
; then empty. When a file could not be removed it stops before Inno Setup
; removes anything of its own, so that it ends with a failure (not 0) and
; the uninstaller, its registration, the record, the marker and that file's
; count stay: it can be run again.
;
; Setup never shows its wizard (DisableWizard... below), but it must still be
; started with /VERYSILENT /SUPPRESSMSGBOXES, or it waits for a click. Build
; it with build-installer.py, which fills in the names of the deployment's
; table (each line with a payload file's name, or a folder's, stands for
; one line per file, or per folder) and the statuses
; (plugindeploy.layout), and gives ISCC these names:
;   Files     the folder that holds PluginDeploy.exe and the payload
; and from the product file (plugindeploy.product):
;   ProductName, Manufacturer  the product's name and maker
;   ProductFolder  the name spelt in ASCII letters, digits and dashes, for
;             the install folder, which the uninstall command names
;   Version   the product's version (x.y.z)
; and, in a signed release, SignTool, with the sign tool "release" that has
; the release sign a file (sign-request.js).

#define HostKey "@HOST_KEY@"
#define HostValue "@HOST_VALUE@"
#define Program "PluginDeploy.exe"
; The product's key, where the setup keeps its record and the marker; and
; a text as a string literal of [Code] takes it.
#define ProductKey "Software\" + Manufacturer + "\" + ProductName
#define CodeText(str S) StringChange(S, "'", "''")

[Setup]
; The product's own entry in Add or Remove Programs.
AppId={#ProductName}InnoSetup
AppName={#ProductName}
AppVerName={#ProductName} (Inno Setup) {#Version}
AppVersion={#Version}
AppPublisher={#Manufacturer}
VersionInfoVersion={#Version}
VersionInfoProductName={#ProductName}
VersionInfoCompany={#Manufacturer}
VersionInfoDescription=Portable-device plug-in setup
VersionInfoCopyright={#Manufacturer}
; A 32-bit install in every case: the registry view and {commonpf32} are
; then the ones PluginDeploy.exe, a 32-bit program, has.
DefaultDirName={commonpf32}\{#ProductFolder} Inno Setup
DisableDirPage=yes
DisableProgramGroupPage=yes
DisableReadyPage=yes
DisableFinishedPage=yes
DisableWelcomePage=yes
PrivilegesRequired=admin
; Only a setup whose program deployed has anything to uninstall.
Uninstallable=Deployed
CreateUninstallRegKey=Deployed
Compression=lzma2
SolidCompression=yes
; The files' times as they are, not in the build's time zone, so that the
; same inputs give the same setup wherever it is built.
TimeStampsInUTC=yes
#ifdef SignTool
; A signed release's uninstaller is signed too: ISCC has the release sign
; it, and Setup itself (which the release signs again with the rest), and
; refuses a file the sign tool leaves unsigned. No second try: a token
; counts each refused PIN.
SignTool=release
SignedUninstaller=yes
SignToolRetryCount=0
#endif

[Files]
; Extracted to {tmp} by the code below, before anything is installed.
Source: "{#Files}\{#Program}"; Flags: dontcopy
Source: "{#Files}\@FILE_NAME@"; Flags: dontcopy

[Code]
const
  EXIT_DEPLOYED = @EXIT_DEPLOYED@;
  EXIT_HOST_NOT_FOUND = @EXIT_HOST_NOT_FOUND@;
  EXIT_NOT_RUN = @EXIT_NOT_RUN@;
  EXIT_FILES_DIFFER = @EXIT_FILES_DIFFER@;
  SHARED_DLLS = '@SHARED_DLLS@';
  PRODUCT_KEY = '{#CodeText(ProductKey)}';
  MANUFACTURER_KEY = 'Software\{#CodeText(Manufacturer)}';
  OWNERS = PRODUCT_KEY + '\@OWNERS@';
  OWNER = '@OWNER@';
  MARKER = PRODUCT_KEY + '\@MARKER@';

var
  ExitStatus: Integer;
  Host: String;

// Whether the program deployed and the host's folder is known, which the
// share's paths start from (an empty one would make them paths from the
// root of the current drive).
function Deployed: Boolean;
begin
  Result := ((ExitStatus = EXIT_DEPLOYED) or (ExitStatus = EXIT_FILES_DIFFER)) and (Host <> '');
end;

// Raises a file's count by one (a count that is not there is 0); Take, the
// count of each deployed file below Folder.
procedure TakeFile(const Path: String);
var
  N: Cardinal;
begin
  if not RegQueryDWordValue(HKLM32, SHARED_DLLS, Path, N) then N := 0;
  RegWriteDWordValue(HKLM32, SHARED_DLLS, Path, N + 1);
end;

procedure Take(const Folder: String);
begin
  TakeFile(Folder + '\@FILE_FOLDER@\@FILE_NAME@');
end;

// Removes a file whose count is this setup's alone (1, or none), with its
// count; False when it stayed. A file that others count is left to
// LowerShared.
function ReleaseLast(const Path: String): Boolean;
var
  N: Cardinal;
begin
  Result := True;
  if RegQueryDWordValue(HKLM32, SHARED_DLLS, Path, N) and (N > 1) then Exit;
  if FileExists(Path) then DeleteFile(Path);
  if FileExists(Path) then
    Result := False
  else
    RegDeleteValue(HKLM32, SHARED_DLLS, Path);
end;

procedure LowerShared(const Path: String);
var
  N: Cardinal;
begin
  if RegQueryDWordValue(HKLM32, SHARED_DLLS, Path, N) and (N > 1) then
    RegWriteDWordValue(HKLM32, SHARED_DLLS, Path, N - 1);
end;

// Gives up the share below Folder: first the files whose count is this
// setup's alone go; only when all of them went are the others' counts
// lowered, so that a removal that failed can be run again; then each
// folder of the chain that is left empty, deepest first (a folder with a
// file of someone else's stays, and the folders above it). False when a
// file stayed.
function Release(const Folder: String): Boolean;
begin
  Result := True;
  if not ReleaseLast(Folder + '\@FILE_FOLDER@\@FILE_NAME@') then Result := False;
  if Result then begin
    LowerShared(Folder + '\@FILE_FOLDER@\@FILE_NAME@');
  end;
  RemoveDir(Folder + '\@FOLDER@');
end;

// The share taken once, and moved with the host; the marker only after a
// deployment whose files match.
procedure Own;
var
  Before: String;
begin
  if not RegQueryStringValue(HKLM32, OWNERS, OWNER, Before) then Before := '';
  if CompareText(Before, Host) <> 0 then begin
    if Before <> '' then Release(Before);
    Take(Host);
    RegWriteStringValue(HKLM32, OWNERS, OWNER, Host);
  end;
  if ExitStatus = EXIT_DEPLOYED then begin
    RegWriteStringValue(HKLM32, MARKER, '@MARKER_FOLDER@', Host);
    RegWriteStringValue(HKLM32, MARKER, '@MARKER_VERSION@', '{#CodeText(Version)}');
  end else
    RegDeleteValue(HKLM32, MARKER, '@MARKER_VERSION@');
end;

// True when the two files hold the same bytes: size and time stamp would
// pass a different file of the same size and time.
function SameBytes(const Payload, Target: String): Boolean;
var
  A, B: AnsiString;
begin
  Result := FileExists(Target) and LoadStringFromFile(Payload, A)
            and LoadStringFromFile(Target, B) and (A = B);
end;

// PluginDeploy.exe copies the payload from its current directory, so it is
// started in {tmp}, where the payload was extracted, named as its working
// folder: Exec with an empty folder starts a program in its own folder,
// which is only the same one by chance. Only GetCustomSetupExitCode gives
// Setup a status of the setup's own: an error raised here would end Setup
// with one of Inno Setup's, and a [Run] entry cannot pass a status on.
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  Folder: String;
  Status: Integer;
begin
  Result := '';
  ExtractTemporaryFiles('{tmp}\*');
  Folder := ExpandConstant('{tmp}');
  if not Exec(Folder + '\{#Program}', '', Folder, SW_HIDE, ewWaitUntilTerminated, Status) then
    ExitStatus := EXIT_NOT_RUN
  else if Status = EXIT_HOST_NOT_FOUND then
    ExitStatus := EXIT_HOST_NOT_FOUND
  else if Status <> EXIT_DEPLOYED then
    ExitStatus := EXIT_NOT_RUN
  else begin
    ExitStatus := EXIT_DEPLOYED;
    // HKLM32, not HKLM: in 64-bit install mode HKLM is the 64-bit view.
    if not RegQueryStringValue(HKLM32, '{#HostKey}', '{#HostValue}', Host) then
      ExitStatus := EXIT_FILES_DIFFER
    else begin
      if not SameBytes(Folder + '\@FILE_NAME@', Host + '\@FILE_FOLDER@\@FILE_NAME@') then ExitStatus := EXIT_FILES_DIFFER;
      Own;
    end;
  end;
end;

// Setup makes the folder of the uninstaller even when there is nothing to
// uninstall.
procedure CurStepChanged(CurStep: TSetupStep);
begin
  if (CurStep = ssDone) and not Deployed then
    RemoveDir(ExpandConstant('{app}'));
end;

function GetCustomSetupExitCode: Integer;
begin
  Result := ExitStatus;
end;

// The uninstall takes the plug-in from the recorded folder (a setup of a
// release before the records left none, and removes from the host's
// folder, as it did). Returning False stops the uninstaller before it
// removes anything of its own, and it ends with a failure.
function InitializeUninstall: Boolean;
var
  Folder: String;
begin
  Result := True;
  if not RegQueryStringValue(HKLM32, OWNERS, OWNER, Folder) then
    if not RegQueryStringValue(HKLM32, '{#HostKey}', '{#HostValue}', Folder) then Folder := '';
  if (Folder <> '') and not Release(Folder) then begin
    Result := False;
    Exit;
  end;
  RegDeleteValue(HKLM32, OWNERS, OWNER);
  RegDeleteKeyIfEmpty(HKLM32, OWNERS);
  // The marker goes with the product's last setup.
  if not RegKeyExists(HKLM32, OWNERS) then begin
    RegDeleteValue(HKLM32, MARKER, '@MARKER_VERSION@');
    RegDeleteValue(HKLM32, MARKER, '@MARKER_FOLDER@');
    RegDeleteKeyIfEmpty(HKLM32, MARKER);
  end;
  RegDeleteKeyIfEmpty(HKLM32, PRODUCT_KEY);
  RegDeleteKeyIfEmpty(HKLM32, MANUFACTURER_KEY);
end;
