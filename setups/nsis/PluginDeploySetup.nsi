; A silent NSIS installer that carries PluginDeploy.exe and its payload, runs
; it, checks what it deployed, and turns the outcome into its own exit status:
;
;   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match the
;      payload
;   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status 1);
;      nothing was deployed
;   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended with
;      a status it never gives
;   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy failed,
;      and an older file may still be there)
;
; Once the program has deployed (exit @EXIT_DEPLOYED@), the installer registers itself in
; Add or Remove Programs with an uninstaller, which removes the payload
; files from the host and each folder of the chain that is then empty, and
; ends with:
;
;   @EXIT_DEPLOYED@  none of the payload files is left (removed, or never there, or the
;      host application is not installed)
;   @EXIT_NOT_REMOVED@  a file could not be removed (held open, or access denied); the
;      others were, and the uninstaller and its registration stay, so that
;      it can be run again
;
; Run it silently, and waiting for it, as its registration's
; QuietUninstallString gives it (for the sample product):
;   "C:\Program Files\PluginDeploy Setup\uninstall.exe" /S _?=C:\Program Files\PluginDeploy Setup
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
; Where the uninstaller lives, and its entry in Add or Remove Programs (in
; the 32-bit view, where Windows lists 32-bit setups): the product's own.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_NAME}Setup"
!define UNINSTALLER "uninstall.exe"
InstallDir "$PROGRAMFILES\${PRODUCT_FOLDER} Setup"

Var Status
Var HostFolder
Var Differs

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

; Deletes the file $R0 when it is there; sets $Status to the status of a
; file not removed when it is still there afterwards.
Function un.RemoveFile
  IfFileExists $R0 0 +4
    Delete $R0
    IfFileExists $R0 0 +2
      StrCpy $Status @EXIT_NOT_REMOVED@
FunctionEnd

; Removes a deployed file: NAME, in FOLDER below the host folder.
!macro Remove NAME FOLDER
  StrCpy $R0 "$HostFolder\${FOLDER}\${NAME}"
  Call un.RemoveFile
!macroend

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
  StrCmp $Differs 0 +3
    SetErrorLevel @EXIT_FILES_DIFFER@
    Abort
SectionEnd

Section "Uninstall"
  SetRegView 32
  StrCpy $Status @EXIT_DEPLOYED@
  ReadRegStr $HostFolder HKLM "${HOST_KEY}" "${HOST_VALUE}"
  StrCmp $HostFolder "" removed
  !insertmacro Remove "@FILE_NAME@" "@FILE_FOLDER@"
  ; RMDir without /r removes a folder only when it is empty; deepest first.
  RMDir "$HostFolder\@FOLDER@"
  StrCmp $Status @EXIT_DEPLOYED@ removed
    SetErrorLevel $Status
    Abort
  removed:
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  SetErrorLevel 0
SectionEnd
