@echo off
rem Runs PluginDeploy.exe, which is shipped beside this file together with
rem the payload files, checks what it deployed, and ends with one of these
rem statuses:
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
rem (build-folder.py fills in the names of the deployment's table and these
rem statuses: each line that names a payload file stands for one per file.)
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
if "%status%"=="1" set "result=@EXIT_HOST_NOT_FOUND@"
if not "%status%"=="0" goto end

rem Exit 0 means the host was found and every copy was attempted, not that
rem the files arrived: a copy that failed can leave an older file in place.
rem So each deployed file is compared with the payload. PluginDeploy.exe is
rem a 32-bit program and reads the 32-bit view of the registry; on 64-bit
rem Windows this batch file runs in the 64-bit cmd, so /reg:32 asks for
rem the view the program read.
rem The answer of reg goes through a file: Wine's cmd runs the command of a
rem for /f through a file of its own in %TEMP%, which it leaves there (and
rem with a space in %TEMP% it reads nothing at all).
set "host="
set "answer=%TEMP%\PluginDeploy-host-%RANDOM%.txt"
reg query "HKLM\@HOST_KEY@" /v "@HOST_VALUE@" /reg:32 >"%answer%" 2>nul
for /f "usebackq tokens=1,2,*" %%A in ("%answer%") do (
  if /i "%%A"=="@HOST_VALUE@" set "host=%%C"
)
del "%answer%"
set "result=@EXIT_DEPLOYED@"
call :compare "@FILE_NAME@" "%host%\@FILE_FOLDER@\@FILE_NAME@"

:end
popd
exit /b %result%

rem Compares the deployed file %2 with the payload file %1 by size and time
rem stamp (the copy keeps the payload's time stamp); sets result to
rem @EXIT_FILES_DIFFER@ when the deployed file is missing or differs.
:compare
if not exist "%~2" (
  set "result=@EXIT_FILES_DIFFER@"
  exit /b
)
if not "%~z1 %~t1"=="%~z2 %~t2" set "result=@EXIT_FILES_DIFFER@"
exit /b
