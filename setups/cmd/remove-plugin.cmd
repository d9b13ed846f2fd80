@echo off
rem Removes what a deployment made in the host application's folder: the
rem payload files, then each folder of the chain that is then
rem empty (a folder that holds a file of someone else's stays, and so do
rem the folders above it). For a fleet tool's uninstall command; it can be
rem started from any folder. Ends with:
rem
rem   @EXIT_DEPLOYED@  none of the payload files is left (they were removed, were never
rem      there, or the host application is not installed)
rem   @EXIT_NOT_REMOVED@  a file could not be removed (held open, or access denied); the
rem      others were
setlocal EnableExtensions
rem (build-folder.py fills in the names of the deployment's table and these
rem statuses: a line that names a payload file, or a folder, stands for one
rem per file, or per folder.)
set "HOST_KEY=HKLM\@HOST_KEY@"
set "HOST_VALUE=@HOST_VALUE@"

rem The 32-bit view, the one PluginDeploy.exe read (see detect-plugin.cmd
rem for why the answer goes through a file).
set "host="
set "answer=%TEMP%\PluginDeploy-host-%RANDOM%.txt"
reg query "%HOST_KEY%" /v "%HOST_VALUE%" /reg:32 >"%answer%" 2>nul
for /f "usebackq tokens=1,2,*" %%A in ("%answer%") do (
  if /i "%%A"=="%HOST_VALUE%" set "host=%%C"
)
del "%answer%"
if not defined host exit /b @EXIT_DEPLOYED@

set "result=@EXIT_DEPLOYED@"
call :remove "%host%\@FILE_FOLDER@\@FILE_NAME@"
rem rd without /s removes a folder only when it is empty; deepest first.
rd "%host%\@FOLDER@" 2>nul
exit /b %result%

rem Deletes the file %1 when it is there (del reports no error of its own
rem in ERRORLEVEL, so what is left afterwards tells).
:remove
if not exist "%~1" exit /b
del /f /q "%~1" 2>nul
if exist "%~1" set "result=@EXIT_NOT_REMOVED@"
exit /b
