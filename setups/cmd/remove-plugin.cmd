@echo off
rem Gives up this folder's share of the plug-in and removes what nobody else
rem holds, from the folder it was deployed into, whatever @HOST_VALUE@ says now:
rem each payload file whose count this was the last (plugin-setup.js says
rem how), then each folder of the chain that is then empty (a folder that
rem holds a file of someone else's stays, and so do the folders above it).
rem For a fleet tool's uninstall command; it can be started from any folder.
rem Ends with:
rem
rem   @EXIT_DEPLOYED@  no file of this folder's plug-in is left that it alone held
rem      (removed, never there, or the host application is not installed);
rem      the marker went with the last of the product's setups
rem   @EXIT_NOT_REMOVED@  a file could not be removed (held open, or access denied), or the
rem      removal could not be run; the others were, and the share, the
rem      marker and that file's count stay, so that it can be run again
rem
rem (build-folder.py fills in these statuses.)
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
if errorlevel 1 exit /b @EXIT_NOT_REMOVED@

rem The 32-bit Windows Script Host runs plugin-setup.js, so that it reads
rem the 32-bit view of the registry, as PluginDeploy.exe does: a fleet tool's
rem agent or a 64-bit cmd would start the 64-bit one.
set "cscript=%SystemRoot%\System32\cscript.exe"
if exist "%SystemRoot%\SysWOW64\cscript.exe" set "cscript=%SystemRoot%\SysWOW64\cscript.exe"

"%cscript%" //nologo ".\plugin-setup.js" remove fleet
set "answer=%ERRORLEVEL%"
popd
set /a "removed=@SCRIPT_ANSWER@+@EXIT_DEPLOYED@"
if "%answer%"=="%removed%" exit /b @EXIT_DEPLOYED@
exit /b @EXIT_NOT_REMOVED@
