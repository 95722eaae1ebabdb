// quorvel-report-service: settings, start, signals, shutdown.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed =
      reportsvc::parseSettings(args, [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
      });
  if (parsed.Err) {
    std::fprintf(stderr, "quorvel-report-service: %s\n", parsed.Err.text().c_str());
    return 2;
  }
  if (parsed.Value.What == reportsvc::Command::Help) {
    std::fputs(reportsvc::settingsHelp().c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "quorvel-report-service: the server is not built yet\n");
  return 1;
}
