; The deployment that PluginDeploy.exe does, written as an NSIS installer:
; the yardstick that bench/run-bench.py times the program against. It packs
; nothing; like the program it copies the payload from the current
; directory, so both run from the same payload folder.
;
; Built by run-bench.py, which fills in the names of the deployment's table
; (plugindeploy.layout: each line that names a payload file stands
; for one line per file), reading no user or system configuration, so the
; installer's bytes depend on this script, the table and the NSIS package
; alone:
;   makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 -DOUTFILE=out.exe deploy.nsi

Unicode false
SetCompressor zlib
Name "PluginDeploy (NSIS)"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel admin

; Each file goes in once its folder exists (CreateDirectory makes the
; folders above it too, and does nothing where it exists). CopyFiles
; overwrites silently; relative names are taken from the current directory,
; which nothing here changes (no SetOutPath).
!macro Deploy NAME FOLDER
  CreateDirectory "$0\${FOLDER}"
  CopyFiles /SILENT "${NAME}" "$0\${FOLDER}"
!macroend

Section
  ; A 32-bit installer reads the 32-bit registry view, as the program does.
  ClearErrors
  ReadRegStr $0 HKLM "@HOST_KEY@" "@HOST_VALUE@"
  IfErrors 0 found
    SetErrorLevel @EXIT_HOST_NOT_FOUND@
    Quit
  found:

  !insertmacro Deploy "@FILE_NAME@" "@FILE_FOLDER@"
SectionEnd
