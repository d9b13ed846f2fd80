; A silent Inno Setup installer that carries PluginDeploy.exe and its
; payload, runs it, checks what it deployed, and turns the outcome into its
; own exit status:
;
;   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match the
;      payload
;   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status 1);
;      nothing was deployed. Inno Setup's own "failed to initialize" and
;      "Windows too old" are 1 too: the setup's log (/LOG=file) tells them
;      apart.
;   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended with
;      a status it never gives
;   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy failed,
;      and an older file may still be there)
;
; Once the program has deployed (exit @EXIT_DEPLOYED@), the setup registers itself in Add
; or Remove Programs with an uninstaller, which removes the payload files
; from the host and each folder of the chain that is then empty
; ([UninstallDelete]).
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

[UninstallDelete]
; Deepest first; dirifempty removes a folder only when it is empty, so a
; folder with a file of someone else's stays, and the folders above it.
Type: files; Name: "{code:HostFolder}\@FILE_FOLDER@\@FILE_NAME@"
Type: dirifempty; Name: "{code:HostFolder}\@FOLDER@"

[Code]
const
  EXIT_DEPLOYED = @EXIT_DEPLOYED@;
  EXIT_HOST_NOT_FOUND = @EXIT_HOST_NOT_FOUND@;
  EXIT_NOT_RUN = @EXIT_NOT_RUN@;
  EXIT_FILES_DIFFER = @EXIT_FILES_DIFFER@;

var
  ExitStatus: Integer;
  Host: String;

// Whether the program deployed and the host's folder is known, which the
// removal's paths start from (an empty one would make them paths from the
// root of the current drive).
function Deployed: Boolean;
begin
  Result := ((ExitStatus = EXIT_DEPLOYED) or (ExitStatus = EXIT_FILES_DIFFER)) and (Host <> '');
end;

function HostFolder(Param: String): String;
begin
  Result := Host;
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
