; The deployment that PluginDeploy.exe does, written as an NSIS installer:
; the yardstick that bench/run-bench.py times the program against. It packs
; nothing; like the program it copies the payload from the current
; directory, so both run from the same payload folder.
;
; Built by run-bench.py, reading no user or system configuration, so the
; installer's bytes depend on this script and the NSIS package alone:
;   makensis -V2 -WX -NOCONFIG -INPUTCHARSET UTF8 -DOUTFILE=out.exe deploy.nsi

Unicode false
SetCompressor zlib
Name "PluginDeploy (NSIS)"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel admin

Section
  ; A 32-bit installer reads the 32-bit registry view, as the program does.
  ClearErrors
  ReadRegStr $0 HKLM "Software\Harbinvale\Quenmorrow\4.0\MainApp" "AppPath"
  IfErrors 0 found
    SetErrorLevel 1
    Quit
  found:

  ; The library goes in once WMDM exists, the bitmaps once Icons does.
  ; CopyFiles overwrites silently; relative names are taken from the
  ; current directory, which nothing here changes (no SetOutPath).
  CreateDirectory "$0\Plugins\Portable2004\WMDM"
  CopyFiles /SILENT "Sorvalin.dll" "$0\Plugins\Portable2004\WMDM"
  CreateDirectory "$0\Plugins\Portable2004\WMDM\Icons"
  CopyFiles /SILENT "Varnostelle_closed.bmp" "$0\Plugins\Portable2004\WMDM\Icons"
  CopyFiles /SILENT "Varnostelle_open.bmp" "$0\Plugins\Portable2004\WMDM\Icons"
SectionEnd
