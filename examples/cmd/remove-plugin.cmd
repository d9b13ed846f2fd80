@echo off
rem Removes what a deployment made in the host application's folder: the
rem three plug-in files, then each of the four folders of the chain that is
rem empty (a folder that holds a file of someone else's stays, and so do
rem the folders above it). For a fleet tool's uninstall command; it can be
rem started from any folder. Ends with:
rem
rem   0  none of the three files is left (they were removed, were never
rem      there, or the host application is not installed)
rem   5  a file could not be removed (held open, or access denied); the
rem      others were
setlocal EnableExtensions
set "HOST_KEY=HKLM\Software\Harbinvale\Quenmorrow\4.0\MainApp"
set "HOST_VALUE=AppPath"
set "PLUGINS_FOLDER=Plugins"
set "DEVICE_FOLDER=%PLUGINS_FOLDER%\Portable2004"
set "LIBRARY_FOLDER=%DEVICE_FOLDER%\WMDM"
set "ICON_FOLDER=%LIBRARY_FOLDER%\Icons"
set "LIBRARY=Sorvalin.dll"
set "CLOSED_ICON=Varnostelle_closed.bmp"
set "OPEN_ICON=Varnostelle_open.bmp"
set "EXIT_NOT_REMOVED=5"

rem The 32-bit view, the one PluginDeploy.exe read (see detect-plugin.cmd
rem for why the answer goes through a file).
set "host="
set "answer=%TEMP%\PluginDeploy-host-%RANDOM%.txt"
reg query "%HOST_KEY%" /v "%HOST_VALUE%" /reg:32 >"%answer%" 2>nul
for /f "usebackq tokens=1,2,*" %%A in ("%answer%") do (
  if /i "%%A"=="%HOST_VALUE%" set "host=%%C"
)
del "%answer%"
if not defined host exit /b 0

set "result=0"
call :remove "%host%\%LIBRARY_FOLDER%\%LIBRARY%"
call :remove "%host%\%ICON_FOLDER%\%CLOSED_ICON%"
call :remove "%host%\%ICON_FOLDER%\%OPEN_ICON%"
rem rd without /s removes a folder only when it is empty; deepest first.
rd "%host%\%ICON_FOLDER%" 2>nul
rd "%host%\%LIBRARY_FOLDER%" 2>nul
rd "%host%\%DEVICE_FOLDER%" 2>nul
rd "%host%\%PLUGINS_FOLDER%" 2>nul
exit /b %result%

rem Deletes the file %1 when it is there (del reports no error of its own
rem in ERRORLEVEL, so what is left afterwards tells).
:remove
if not exist "%~1" exit /b
del /f /q "%~1" 2>nul
if exist "%~1" set "result=%EXIT_NOT_REMOVED%"
exit /b
