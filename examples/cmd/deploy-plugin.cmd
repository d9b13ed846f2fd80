@echo off
rem Runs PluginDeploy.exe, which is shipped beside this file together with
rem Sorvalin.dll, Varnostelle_closed.bmp and Varnostelle_open.bmp, checks what
rem it deployed, and ends with one of these statuses:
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
rem So each deployed file is compared with the payload. PluginDeploy.exe is
rem a 32-bit program and reads the 32-bit view of the registry; on 64-bit
rem Windows this batch file runs in the 64-bit cmd, so /reg:32 asks for
rem the view the program read.
rem The answer of reg goes through a file: Wine's cmd runs the command of a
rem for /f through a file of its own in %TEMP%, which it leaves there (and
rem with a space in %TEMP% it reads nothing at all).
set "host="
set "answer=%TEMP%\PluginDeploy-host-%RANDOM%.txt"
reg query "HKLM\Software\Harbinvale\Quenmorrow\4.0\MainApp" /v AppPath /reg:32 >"%answer%" 2>nul
for /f "usebackq tokens=1,2,*" %%A in ("%answer%") do (
  if /i "%%A"=="AppPath" set "host=%%C"
)
del "%answer%"
set "result=0"
call :compare "Sorvalin.dll" "%host%\Plugins\Portable2004\WMDM\Sorvalin.dll"
call :compare "Varnostelle_closed.bmp" "%host%\Plugins\Portable2004\WMDM\Icons\Varnostelle_closed.bmp"
call :compare "Varnostelle_open.bmp" "%host%\Plugins\Portable2004\WMDM\Icons\Varnostelle_open.bmp"

:end
popd
exit /b %result%

rem Compares the deployed file %2 with the payload file %1 by size and time
rem stamp (the copy keeps the payload's time stamp); sets result to 4 when
rem the deployed file is missing or differs.
:compare
if not exist "%~2" (
  set "result=4"
  exit /b
)
if not "%~z1 %~t1"=="%~z2 %~t2" set "result=4"
exit /b
