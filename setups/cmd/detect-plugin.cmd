@echo off
rem Tells whether the plug-in is deployed: exit @EXIT_DETECTED@, and one line on
rem standard output, only when the host application is installed and each
rem of the payload files in its plug-in folders holds the same bytes as the
rem payload file of its name beside this file; exit @EXIT_NOT_DETECTED@, with nothing
rem on standard output, otherwise. That is a detection script as Intune and
rem Configuration Manager read one (exit 0 and some output: detected), for
rem a script that runs from the package; a fleet tool's own detection reads
rem the marker in the registry instead (docs/calling.md).
rem
rem Size and time stamp would not do: a different file of the same size
rem and time stamp would pass. cmd cannot read a file's bytes itself, and
rem fc /b and certutil are stubs that report success under Wine, so the
rem bytes are compared by plugin-setup.js, beside this file.
setlocal EnableExtensions DisableDelayedExpansion

rem PluginDeploy.exe copies the payload from its current directory, and a
rem batch file runs in whatever folder its caller was in: so first change to
rem the folder of this file, and name every file in it from there (.\...),
rem quoted. pushd, not cd, because a start-up script can be run from a share
rem (\\server\share\...), which pushd maps to a drive. Wine's cmd reads the
rem text that %%~dp0 gives for more %%s, so that a folder named "100%% x"
rem would be another one; cmd keeps what a for variable gives as it is. So
rem when this file is not where %%~f0 says, its folder comes from the name
rem it was started by (the fleet tools start it in its own folder). (The
rem check is a line of its own: Wine's cmd runs what follows || even after
rem a pushd that worked; ERRORLEVEL is 0 before it: setlocal
rem EnableExtensions clears it on Windows, a pushd that works under Wine.)
if not exist "%~f0" goto by_name
pushd "%~dp0"
goto pushed
:by_name
for %%I in ("%~0") do pushd "%%~dpI"
:pushed
if errorlevel 1 exit /b @EXIT_NOT_DETECTED@

rem The 32-bit Windows Script Host runs plugin-setup.js, so that it reads
rem the 32-bit view of the registry, as PluginDeploy.exe does: a fleet tool's
rem agent or a 64-bit cmd would start the 64-bit one.
set "cscript=%SystemRoot%\System32\cscript.exe"
if exist "%SystemRoot%\SysWOW64\cscript.exe" set "cscript=%SystemRoot%\SysWOW64\cscript.exe"

"%cscript%" //nologo ".\plugin-setup.js" detect fleet
set "answer=%ERRORLEVEL%"
popd
set /a "detected=@SCRIPT_ANSWER@+@EXIT_DETECTED@"
if "%answer%"=="%detected%" exit /b @EXIT_DETECTED@
exit /b @EXIT_NOT_DETECTED@
