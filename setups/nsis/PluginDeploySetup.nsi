; A silent NSIS installer that carries PluginDeploy.exe and its payload, runs
; it, checks what it deployed, and turns the outcome into its own exit status:
;
;   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match the
;      payload
;   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status);
;      nothing was deployed
;   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended with
;      a status it never gives
;   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy failed,
;      and an older file may still be there)
;
; Once the program has deployed (exit @EXIT_DEPLOYED@), the installer registers itself in
; Add or Remove Programs with an uninstaller, and takes its share of the
; plug-in (in the 32-bit view, plugindeploy.ownership): on its first install
; it raises each deployed file's count under SharedDLLs by one and records
; the host folder it deployed into; a repair or an upgrade finds the record
; and counts nothing again, unless the host has moved, when the share moves
; with it. After a deployment whose files match the payload it writes the
; marker that a fleet tool's detection reads (@MARKER_VERSION@, @MARKER_FOLDER@). The
; uninstaller takes the plug-in from the recorded folder, whatever @HOST_VALUE@
; says then: it lowers each count, removes a file only when its count
; reaches 0 (and the count with it), then each folder of the chain that is
; then empty, and ends with:
;
;   @EXIT_DEPLOYED@  no file is left that this installer alone held (removed, or never
;      there, or the host application is not installed); the record goes,
;      and the marker with the product's last setup
;   @EXIT_NOT_REMOVED@  a file could not be removed (held open, or access denied); the
;      others were, and the uninstaller, its registration, the record, the
;      marker and that file's count stay, so that it can be run again
;
; Run it silently, and waiting for it, as its registration's
; QuietUninstallString gives it (NAME: the product's name):
;   "C:\Program Files\NAME Setup\uninstall.exe" /S _?=C:\Program Files\NAME Setup
; Without _?= an NSIS uninstaller copies itself to Temp, starts the copy and
; exits 0 at once, so nobody waits for it or sees its status. Run in place,
; it cannot delete itself: it leaves that, and its folder, to the next
; restart (Add or Remove Programs, which runs it without _?=, leaves
; nothing).
;
; Build it with build-installer.py, which fills in the names of the
; deployment's table (deploy/deployment_layout.h: each line with a payload
; file's name, or a folder's, stands for one line per file, or per folder)
; and the statuses (plugindeploy.layout), and gives makensis these
; names:
;   FILES     the folder that holds PluginDeploy.exe and the payload files
;   OUTFILE   the installer to write
; and from the product file (plugindeploy.product):
;   PRODUCT_NAME, MANUFACTURER  the product's name and maker
;   PRODUCT_FOLDER  the name spelt in ASCII letters, digits and dashes, for
;             the install folder, which QuietUninstallString's _?= names
;             unquoted
;   VERSION   the product's version (x.y.z)
;   VERSION4  the same in the four numbers Windows wants (x.y.z.0)
; and, in a signed release:
;   SIGN_UNINSTALLER  the command that has the release sign the uninstaller

Unicode true
Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
; What Explorer's Details tab and an inventory tool read from the installer.
; makensis warns (an error here) without each of the four text keys; the
; maker stands for the copyright holder, as in the MSI's Manufacturer.
VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${MANUFACTURER}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "Portable-device plug-in setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${MANUFACTURER}"
SilentInstall silent
SilentUnInstall silent
; A signed release's uninstaller is signed too, with the installer's key and
; time: makensis hands each uninstaller it makes to the release before it
; packs it, and WriteUninstaller writes those very bytes.
!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER} "%1"' = 0
!endif
; The host's registry key is machine-wide and its folder usually lies below
; Program Files.
RequestExecutionLevel admin

!define HOST_KEY "@HOST_KEY@"
!define HOST_VALUE "@HOST_VALUE@"
; The share of the plug-in and the marker (plugindeploy.ownership).
!define SHARED_DLLS "@SHARED_DLLS@"
!define PRODUCT_KEY "Software\${MANUFACTURER}\${PRODUCT_NAME}"
!define OWNERS "${PRODUCT_KEY}\@OWNERS@"
!define OWNER "@OWNER@"
!define MARKER "${PRODUCT_KEY}\@MARKER@"
; Where the uninstaller lives, and its entry in Add or Remove Programs (in
; the 32-bit view, where Windows lists 32-bit setups): the product's own.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}Setup"
!define UNINSTALLER "uninstall.exe"
InstallDir "$PROGRAMFILES\${PRODUCT_FOLDER} Setup"

Var Status
Var HostFolder
Var Differs
; The host folder of this installer's share, and whether a release of it
; left no file of its own.
Var Owned
Var Released

; Compares the deployed file $R1 with the payload file $R0 byte for byte
; (size and time stamp would pass a different file of the same size and
; time; NSIS has no hash of its own, and this loop needs no plug-in). Sets
; $Differs to 1 when they differ or either cannot be read.
Function CompareWithPayload
  ClearErrors
  FileOpen $R2 $R0 r
  IfErrors differs
  FileOpen $R3 $R1 r
  IfErrors close_payload
  FileSeek $R2 0 END $R4
  FileSeek $R3 0 END $R5
  StrCmp $R4 $R5 0 close_both
  FileSeek $R2 0 SET
  FileSeek $R3 0 SET
  next_byte:
    ClearErrors
    FileReadByte $R2 $R4
    IfErrors same
    FileReadByte $R3 $R5
    IfErrors close_both
    IntCmp $R4 $R5 next_byte close_both close_both
  same:
  FileClose $R2
  FileClose $R3
  Return
close_both:
  FileClose $R3
close_payload:
  FileClose $R2
differs:
  StrCpy $Differs 1
FunctionEnd

; Compares a deployed file with the payload file it came from: NAME, in
; FOLDER below the host folder.
!macro Compare NAME FOLDER
  StrCpy $R0 "$PLUGINSDIR\${NAME}"
  StrCpy $R1 "$HostFolder\${FOLDER}\${NAME}"
  Call CompareWithPayload
!macroend

; Raises the count of a deployed file: NAME, in FOLDER below $HostFolder
; (a count that is not there reads as "", which is 0).
!macro Take NAME FOLDER
  ReadRegDWORD $R1 HKLM "${SHARED_DLLS}" "$HostFolder\${FOLDER}\${NAME}"
  IntOp $R1 $R1 + 1
  WriteRegDWORD HKLM "${SHARED_DLLS}" "$HostFolder\${FOLDER}\${NAME}" $R1
!macroend

; Giving up the share below $Owned, in the installer (a repair after the
; host moved) and in the uninstaller alike: first each file whose count is
; this installer's alone (1, or none) is removed, with its count; only when
; all of them went are the others' counts lowered, so that a removal that
; failed can be run again; then each folder of the chain that is left
; empty. $Released is 0 when a file stayed.
!macro Release NAME FOLDER PREFIX
  StrCpy $R0 "$Owned\${FOLDER}\${NAME}"
  Call ${PREFIX}ReleaseLast
!macroend
!macro Lower NAME FOLDER PREFIX
  StrCpy $R0 "$Owned\${FOLDER}\${NAME}"
  Call ${PREFIX}ReleaseShared
!macroend
!macro ReleaseFunctions PREFIX
Function ${PREFIX}ReleaseLast
  ReadRegDWORD $R1 HKLM "${SHARED_DLLS}" $R0
  IntCmp $R1 1 last last done
  last:
  IfFileExists $R0 0 +2
    Delete $R0
  IfFileExists $R0 0 +3
    StrCpy $Released 0
    Goto done
  DeleteRegValue HKLM "${SHARED_DLLS}" $R0
  done:
FunctionEnd

Function ${PREFIX}ReleaseShared
  ReadRegDWORD $R1 HKLM "${SHARED_DLLS}" $R0
  IntCmp $R1 1 done done
  IntOp $R1 $R1 - 1
  WriteRegDWORD HKLM "${SHARED_DLLS}" $R0 $R1
  done:
FunctionEnd

Function ${PREFIX}Release
  StrCpy $Released 1
  !insertmacro Release "@FILE_NAME@" "@FILE_FOLDER@" "${PREFIX}"
  StrCmp $Released 1 0 lowered
  !insertmacro Lower "@FILE_NAME@" "@FILE_FOLDER@" "${PREFIX}"
  lowered:
  ; RMDir without /r removes a folder only when it is empty; deepest first.
  RMDir "$Owned\@FOLDER@"
FunctionEnd
!macroend
!insertmacro ReleaseFunctions ""
!insertmacro ReleaseFunctions "un."

Section
  ; PluginDeploy.exe copies the payload from its current directory, and
  ; ExecWait starts it in $OUTDIR: so the program and the payload go into
  ; one folder, and SetOutPath makes that folder $OUTDIR. Without it the
  ; program would run in whatever folder the installer was started from.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "${FILES}\PluginDeploy.exe"
  File "${FILES}\@FILE_NAME@"

  ; Quoted: $PLUGINSDIR lies in the user's Temp folder, whose path can hold
  ; a space, and an unquoted path with a space runs whatever program sits
  ; at its first word (C:\Users\First.exe for C:\Users\First Last\...).
  ; With a variable, ExecWait sets the error flag only when the program
  ; cannot be started.
  ClearErrors
  ExecWait '"$PLUGINSDIR\PluginDeploy.exe"' $Status
  IfErrors 0 +2
    StrCpy $Status "not started"
  ; Out of $PLUGINSDIR, so that the installer can delete it as it exits:
  ; it cannot while it is the current directory.
  SetOutPath "$TEMP"

  ; Each Abort comes after SetErrorLevel: a silent Abort alone exits 2.
  StrCmp $Status @EXIT_DEPLOYED@ deployed
  StrCmp $Status @EXIT_HOST_NOT_FOUND@ 0 not_run
    SetErrorLevel @EXIT_HOST_NOT_FOUND@
    Abort
  not_run:
    SetErrorLevel @EXIT_NOT_RUN@
    Abort

  ; Exit 0 means the host was found and every copy was attempted, not that
  ; the files arrived: a copy that failed can leave an older file in place.
  ; So each deployed file is compared with the payload. This installer is
  ; a 32-bit program, like PluginDeploy.exe, and SetRegView 32 says so: both
  ; read the 32-bit view of the registry on 64-bit Windows.
  deployed:
  SetRegView 32
  ; The program deployed: from here on there is something to uninstall,
  ; whatever the check below finds.
  CreateDirectory "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME} (NSIS setup)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${MANUFACTURER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ReadRegStr $HostFolder HKLM "${HOST_KEY}" "${HOST_VALUE}"
  StrCpy $Differs 0
  !insertmacro Compare "@FILE_NAME@" "@FILE_FOLDER@"
  StrCmp $HostFolder "" differs

  ; This installer's share: taken once, and moved with the host (StrCmp
  ; ignores case, as Windows paths do). What the old folder keeps when a
  ; file there cannot be removed stays counted.
  ReadRegStr $Owned HKLM "${OWNERS}" "${OWNER}"
  StrCmp $Owned "" take
  StrCmp $Owned $HostFolder owned
  Call Release
  take:
  !insertmacro Take "@FILE_NAME@" "@FILE_FOLDER@"
  WriteRegStr HKLM "${OWNERS}" "${OWNER}" $HostFolder
  owned:

  ; The marker only after a deployment whose files match.
  StrCmp $Differs 0 0 differs
  WriteRegStr HKLM "${MARKER}" "@MARKER_FOLDER@" $HostFolder
  WriteRegStr HKLM "${MARKER}" "@MARKER_VERSION@" "${VERSION}"
  Return
  differs:
  DeleteRegValue HKLM "${MARKER}" "@MARKER_VERSION@"
  SetErrorLevel @EXIT_FILES_DIFFER@
  Abort
SectionEnd

Section "Uninstall"
  SetRegView 32
  ; From the recorded folder; an installer of a release before the records
  ; left none, and removes from the host's folder, as it did.
  ReadRegStr $Owned HKLM "${OWNERS}" "${OWNER}"
  StrCmp $Owned "" 0 +2
    ReadRegStr $Owned HKLM "${HOST_KEY}" "${HOST_VALUE}"
  StrCmp $Owned "" disowned
  Call un.Release
  StrCmp $Released 1 disowned
    SetErrorLevel @EXIT_NOT_REMOVED@
    Abort
  disowned:
  DeleteRegValue HKLM "${OWNERS}" "${OWNER}"
  DeleteRegKey /ifempty HKLM "${OWNERS}"
  ; The marker goes with the product's last setup: no other value is left
  ; in the records.
  ClearErrors
  EnumRegValue $R0 HKLM "${OWNERS}" 0
  StrCmp $R0 "" 0 kept
    DeleteRegValue HKLM "${MARKER}" "@MARKER_VERSION@"
    DeleteRegValue HKLM "${MARKER}" "@MARKER_FOLDER@"
    DeleteRegKey /ifempty HKLM "${MARKER}"
  kept:
  DeleteRegKey /ifempty HKLM "${PRODUCT_KEY}"
  DeleteRegKey /ifempty HKLM "Software\${MANUFACTURER}"
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetErrorLevel 0
SectionEnd
