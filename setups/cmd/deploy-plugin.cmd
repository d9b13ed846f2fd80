@echo off
rem Runs PluginDeploy.exe, which is shipped beside this file together with
rem the payload files and plugin-setup.js, checks what it deployed, takes
rem this folder's share of the plug-in (its count of each file, and the
rem record of where it went: plugin-setup.js says how) and, when the files
rem match, writes the marker that a fleet tool's detection reads. It ends
rem with one of these statuses:
rem
rem   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match
rem      the payload
rem   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status);
rem      nothing was deployed
rem   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended
rem      with a status it never gives
rem   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy
rem      failed, and an older file may still be there), or the check could
rem      not be made
rem
rem Run it again to repair, or that of a later version to upgrade: neither
rem counts again. (build-folder.py fills in these statuses.)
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
if errorlevel 1 exit /b @EXIT_NOT_RUN@

rem The 32-bit Windows Script Host runs plugin-setup.js, so that it reads
rem the 32-bit view of the registry, as PluginDeploy.exe does: a fleet tool's
rem agent or a 64-bit cmd would start the 64-bit one.
set "cscript=%SystemRoot%\System32\cscript.exe"
if exist "%SystemRoot%\SysWOW64\cscript.exe" set "cscript=%SystemRoot%\SysWOW64\cscript.exe"

rem Started directly from a batch file, a windowed program is waited for and
rem its exit status is in ERRORLEVEL afterwards, read on a line of its own
rem (a %%ERRORLEVEL%% on the line that starts it is read before it runs).
".\PluginDeploy.exe"
set "status=%ERRORLEVEL%"

set "result=@EXIT_NOT_RUN@"
if "%status%"=="@EXIT_HOST_NOT_FOUND@" set "result=@EXIT_HOST_NOT_FOUND@"
if not "%status%"=="@EXIT_DEPLOYED@" goto end

rem Exit 0 means the host was found and every copy was attempted, not that
rem the files arrived: a copy that failed can leave an older file in place.
rem So the script compares the deployed files with the payload, byte for
rem byte, and answers with @SCRIPT_ANSWER@ plus the status; any other answer is no
rem check at all.
"%cscript%" //nologo ".\plugin-setup.js" deploy fleet
set "answer=%ERRORLEVEL%"
set /a "deployed=@SCRIPT_ANSWER@+@EXIT_DEPLOYED@"
set "result=@EXIT_FILES_DIFFER@"
if "%answer%"=="%deployed%" set "result=@EXIT_DEPLOYED@"

:end
popd
exit /b %result%
