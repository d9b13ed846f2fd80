@echo off
rem Runs PluginDeploy.exe, which is shipped beside this file together with
rem the payload files and detect-plugin.cmd, checks what it deployed, and
rem ends with one of these statuses:
rem
rem   @EXIT_DEPLOYED@  the host was found and the files in its plug-in folders match
rem      the payload
rem   @EXIT_HOST_NOT_FOUND@  the host application was not found (the program's own status 1);
rem      nothing was deployed
rem   @EXIT_NOT_RUN@  PluginDeploy.exe could not be run: it did not start, or it ended
rem      with a status it never gives
rem   @EXIT_FILES_DIFFER@  a deployed file is missing or differs from the payload (a copy
rem      failed, and an older file may still be there)
rem
rem (build-folder.py fills in these statuses.)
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
if errorlevel 1 exit /b @EXIT_NOT_RUN@

rem Started directly from a batch file, a windowed program is waited for and
rem its exit status is in ERRORLEVEL afterwards, read on a line of its own
rem (a %%ERRORLEVEL%% on the line that starts it is read before it runs).
"%~dp0PluginDeploy.exe"
set "status=%ERRORLEVEL%"

set "result=@EXIT_NOT_RUN@"
if "%status%"=="@EXIT_HOST_NOT_FOUND@" set "result=@EXIT_HOST_NOT_FOUND@"
if not "%status%"=="@EXIT_DEPLOYED@" goto end

rem Exit 0 means the host was found and every copy was attempted, not that
rem the files arrived: a copy that failed can leave an older file in place.
rem So the deployed files are compared with the payload, byte for byte, by
rem the detection script shipped beside this file.
set "result=@EXIT_DEPLOYED@"
call "%~dp0detect-plugin.cmd" >nul
if errorlevel 1 set "result=@EXIT_FILES_DIFFER@"

:end
popd
exit /b %result%
