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
; Build it with build-installer.py, which fills in the names of the
; deployment's table (deploy/deployment_layout.h: each line with a payload
; file's name stands for one line per file) and the statuses
; (tools/deployment_layout.py), and gives makensis these names:
;   FILES     the folder that holds PluginDeploy.exe and the payload files
;   OUTFILE   the installer to write
; and from the product file (examples/product.py):
;   PRODUCT_NAME, MANUFACTURER  the product's name and maker
;   VERSION   the product's version (x.y.z)
;   VERSION4  the same in the four numbers Windows wants (x.y.z.0)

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
; The host's registry key is machine-wide and its folder usually lies below
; Program Files.
RequestExecutionLevel admin

!define HOST_KEY "@HOST_KEY@"
!define HOST_VALUE "@HOST_VALUE@"

Var Status
Var HostFolder
Var Differs

; Compares the deployed file $R1 with the payload file $R0 by size and time
; stamp (NSIS has no hash of its own; the copy keeps the payload's time
; stamp). Sets $Differs to 1 when they differ or either cannot be read.
Function CompareWithPayload
  ClearErrors
  GetFileTime $R0 $R2 $R3
  GetFileTime $R1 $R4 $R5
  IfErrors differs
  StrCmp "$R2 $R3" "$R4 $R5" 0 differs
  FileOpen $R6 $R0 r
  FileSeek $R6 0 END $R2
  FileClose $R6
  FileOpen $R6 $R1 r
  FileSeek $R6 0 END $R4
  FileClose $R6
  IfErrors differs
  StrCmp $R2 $R4 0 differs
  Return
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
  StrCmp $Status 0 deployed
  StrCmp $Status 1 0 not_run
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
  ReadRegStr $HostFolder HKLM "${HOST_KEY}" "${HOST_VALUE}"
  StrCpy $Differs 0
  !insertmacro Compare "@FILE_NAME@" "@FILE_FOLDER@"
  StrCmp $Differs 0 +3
    SetErrorLevel @EXIT_FILES_DIFFER@
    Abort
SectionEnd
