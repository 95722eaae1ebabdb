/*
 * Runs headless Chromium as a child process to fetch a page's DOM or take a picture of it. Both
 * entry points create a temporary profile, add their own flags to a shared list and pass it to one
 * runner, which turns a failed start, a timeout or a non-zero exit into an Error. The profile
 * object must outlive the run, so it stays a local of the entry point.
 */
#include "headless_chromium.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/process.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace fs = std::filesystem;
using checker::Error;
using checker::platform::ProcessOutcome;

namespace {

// The flags every run needs: no sandbox as root, nothing fetched beyond the
// page itself, a profile of its own.
std::vector<std::string> baseFlags(const std::string& profile, const BrowserView& view) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile,
          "--window-size=" + std::to_string(view.Width) + "," + std::to_string(view.Height)};
}

// The time limit becomes a deadline counted from this call. Output is handed on only after exit
// code 0.
checker::Result<std::string> runChromium(std::vector<std::string> args, const BrowserView& view) {
  ProcessOutcome outcome =
      checker::platform::runProcess(kChromium, args, std::chrono::steady_clock::now() + view.Limit);
  switch (outcome.How) {
    case ProcessOutcome::End::NotStarted:
      return {{}, Error::make(std::string(kChromium) + " could not be started")};
    case ProcessOutcome::End::Killed:
      return {{}, Error::make("chromium did not finish in time")};
    case ProcessOutcome::End::Exited:
      if (outcome.ExitCode != 0) {
        return {{}, Error::make("chromium exited with " + std::to_string(outcome.ExitCode))};
      }
      return {std::move(outcome.Output), {}};
  }
  // Reached only if How holds none of the listed values; each case above returns.
  return {{}, Error::make("unreachable")};
}

}  // namespace

checker::Result<std::string> dumpDOM(const std::string& url, const BrowserView& view) {
  TempDir profile;
  if (profile.path().empty()) return {{}, Error::make("no temporary folder")};
  std::vector<std::string> args = baseFlags(profile.path(), view);
  // Virtual time lets timers and load-error handlers fire before the dump.
  args.push_back("--virtual-time-budget=3000");
  args.push_back("--dump-dom");
  args.push_back(url);
  return runChromium(std::move(args), view);
}

Error screenshot(const std::string& url, const fs::path& png, const BrowserView& view) {
  TempDir profile;
  if (profile.path().empty()) return Error::make("no temporary folder");
  std::error_code ignored;
  // An old picture has to go first, or it would pass the check below when the browser wrote
  // nothing.
  fs::remove(png, ignored);
  std::vector<std::string> args = baseFlags(profile.path(), view);
  args.push_back("--hide-scrollbars");
  args.push_back("--screenshot=" + png.string());
  args.push_back(url);
  auto ran = runChromium(std::move(args), view);
  if (ran.Err) return ran.Err;
  std::ifstream in(png, std::ios::binary);
  std::string head(8, '\0');
  // A zero exit does not prove that a picture exists, so the eight-byte PNG signature is checked;
  // a shorter file already fails the read.
  if (!in.read(head.data(), 8) || head != "\x89PNG\r\n\x1a\n") {
    return Error::make("no PNG at " + png.string());
  }
  return {};
}

}  // namespace reportsvc::testing
