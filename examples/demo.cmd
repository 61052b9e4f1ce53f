@echo off
rem Runs one get-original request with the stand-ins and the example
rem service state of this folder, from an unpacked release. The test
rem stand-ins of the family are found through PATH for this request only.
setlocal
set "ROOT=%~dp0.."
set "PATH=%ROOT%\test-stand-ins-NOT-FOR-DEPLOYMENT;%PATH%"
set "WORK=%TEMP%\tavrek-demo"
if exist "%WORK%" rmdir /s /q "%WORK%"
mkdir "%WORK%\tmp"
xcopy /e /i /q "%~dp0replica" "%WORK%\replica" >nul
set "QELSTUB_ACTIVE_FILE=%~dp0active.txt"
set "QELSTUB_REPLICA_ROOT=%WORK%\replica"
set "QELSTUB_LOG=%WORK%\log.txt"

"%ROOT%\qelhost.exe" "%ROOT%\Tavrek.dll" get-original "%WORK%\response.txt" "%WORK%\tmp"
if errorlevel 1 exit /b 1
echo == response
type "%WORK%\response.txt"
rem The first response line names the list file.
set "LIST="
for /f "usebackq delims=" %%L in ("%WORK%\response.txt") do if not defined LIST set "LIST=%%L"
echo == list file %LIST%
type "%LIST%"
exit /b 0
