@echo off
rem Runs PluginDeploy.exe, which is shipped beside this file together with
rem Sorvalin.dll, Varnostelle_closed.bmp, Varnostelle_open.bmp and
rem detect-plugin.cmd, checks what it deployed, and ends with one of these
rem statuses:
rem
rem   0  the host was found and the three files in its plug-in folder match
rem      the payload
rem   1  the host application was not found (the program's own status 1);
rem      nothing was deployed
rem   3  PluginDeploy.exe could not be run: it did not start, or it ended
rem      with a status it never gives
rem   4  a deployed file is missing or differs from the payload (a copy
rem      failed, and an older file may still be there)
setlocal EnableExtensions

rem PluginDeploy.exe copies the payload from its current directory, and a
rem batch file runs in whatever folder its caller was in: so first change to
rem the folder of this file. Every path is quoted, since that folder may
rem have spaces in its name. pushd, not cd, because a start-up script can be
rem run from a share (\\server\share\...), which pushd maps to a drive.
rem The check is a line of its own: Wine's cmd runs what follows || even
rem after a pushd that worked. (ERRORLEVEL is 0 before it: setlocal
rem EnableExtensions clears it on Windows, a pushd that works under Wine.)
pushd "%~dp0"
if errorlevel 1 exit /b 3

rem Started directly from a batch file, a windowed program is waited for and
rem its exit status is in ERRORLEVEL afterwards, read on a line of its own
rem (a %%ERRORLEVEL%% on the line that starts it is read before it runs).
"%~dp0PluginDeploy.exe"
set "status=%ERRORLEVEL%"

set "result=3"
if "%status%"=="1" set "result=1"
if not "%status%"=="0" goto end

rem Exit 0 means the host was found and every copy was attempted, not that
rem the files arrived: a copy that failed can leave an older file in place.
rem So the deployed files are compared with the payload, byte for byte, by
rem the detection script shipped beside this file.
set "result=0"
call "%~dp0detect-plugin.cmd" >nul
if errorlevel 1 set "result=4"

:end
popd
exit /b %result%
