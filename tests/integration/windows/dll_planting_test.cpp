// A DLL planted beside the downloaded exe must never load. Wine prefers its
// own builtin DLLs, which would hide the fault, so these tests need Wine to
// run with WINEDLLOVERRIDES asking for native DLLs first, as Windows loads
// them. Wine reads that at the start of the Unix process, so it must be in
// the environment of the whole run (scripts/test-windows sets it); setting
// it here for a child has no effect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "test_paths.h"
#include "windows_test_support.h"

namespace {

using namespace checker::test::win;
using checker::platform::ProcessOutcome;
using checker::platform::runProcess;

const std::wstring kProgramsDir =
    fullPath(widen(checker::test::bundledOr("windows_programs", CHECKER_WINDOWS_PROGRAMS_DIR)));
const std::wstring kCheckerExe =
    fullPath(widen(checker::test::bundledOr("checker.exe", CHECKER_EXE_PATH)));

struct Downloads {
  ScratchFolder Folder;
  // Puts program into the folder, with the planted DLL under each name.
  void fill(const std::wstring& program, std::initializer_list<const wchar_t*> dlls) {
    ASSERT_TRUE(copyFile(program, Folder.path() + program.substr(program.find_last_of(L"\\/"))));
    for (const wchar_t* dll : dlls) {
      ASSERT_TRUE(copyFile(kProgramsDir + L"\\planted.dll", Folder.path() + L"\\" + dll));
    }
  }
};

ProcessOutcome runFrom(const Downloads& downloads, const char* program, int seconds) {
  ScopedVariable path(L"PATH", downloads.Folder.path());
  return runProcess(program, {}, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

TEST(WindowsDLLPlanting, NaiveProgramLoadsThePlantedDLL) {
  // The control: without the hardening the planted DLL does load, so the
  // tests below could catch a vulnerable build.
  wchar_t overrides[1024] = {0};
  GetEnvironmentVariableW(L"WINEDLLOVERRIDES", overrides, 1024);
  ASSERT_NE(std::wstring(overrides).find(
                L"winhttp,bcrypt,ws2_32,iphlpapi,crypt32,secur32,dnsapi,nsi=n,b"),
            std::wstring::npos)
      << "run under Wine with "
         "WINEDLLOVERRIDES=winhttp,bcrypt,ws2_32,iphlpapi,crypt32,secur32,dnsapi,nsi=n,b";
  Downloads downloads;
  downloads.fill(kProgramsDir + L"\\planting_probe_naive.exe", {L"winhttp.dll"});
  auto outcome = runFrom(downloads, "planting_probe_naive", 30);
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited) << outcome.Output;
  EXPECT_NE(outcome.Output.find("PLANTED"), std::string::npos) << outcome.Output;
}

TEST(WindowsDLLPlanting, HardenedProgramLoadsWinHTTPFromSystem32Only) {
  Downloads downloads;
  downloads.fill(kProgramsDir + L"\\planting_probe_safe.exe", {L"winhttp.dll"});
  auto outcome = runFrom(downloads, "planting_probe_safe", 30);
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited) << outcome.Output;
  EXPECT_EQ(outcome.Output.find("PLANTED"), std::string::npos) << outcome.Output;
  EXPECT_NE(outcome.Output.find("winhttp called: 1"), std::string::npos) << outcome.Output;
}

TEST(WindowsDLLPlanting, CheckerLoadsNoPlantedDLL) {
  // The real exe for a few seconds: a pass against the development settings
  // (loopback only), then the repeat countdown, until it is killed.
  Downloads downloads;
  downloads.fill(kCheckerExe, {L"winhttp.dll", L"bcrypt.dll", L"ws2_32.dll", L"iphlpapi.dll",
                               L"crypt32.dll", L"secur32.dll", L"dnsapi.dll", L"nsi.dll"});
  auto outcome = runFrom(downloads, "checker", 8);
  EXPECT_NE(outcome.Output.find("Quorvel Checker"), std::string::npos) << outcome.Output;
  EXPECT_EQ(outcome.Output.find("PLANTED"), std::string::npos) << outcome.Output;
}

}  // namespace
