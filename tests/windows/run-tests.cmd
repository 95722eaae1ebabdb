@echo off
rem Runs the Windows test suites of this bundle on a Windows 10 or 11
rem machine and writes JUnit XML into results\ beside this file.
rem Usage: run-tests.cmd   (from any folder; exit code 0 when all pass)
setlocal EnableExtensions
set "here=%~dp0"
set "CHECKER_TEST_BUNDLE=%here:~0,-1%"
if not exist "%here%results" mkdir "%here%results"
set failed=
for %%t in (unit_tests integration_tests) do call :run %%t
if defined failed (
  echo run-tests: FAILED:%failed%
  exit /b 1
)
echo run-tests: all suites passed; JUnit XML in %here%results
exit /b 0

:run
echo run-tests: %1
"%here%%1.exe" --gtest_output=xml:"%here%results\%1.xml"
if errorlevel 1 set "failed=%failed% %1"
if not exist "%here%results\%1.xml" set "failed=%failed% %1(no-xml)"
exit /b 0
