// quorvel-responder: answers the checker's probe handshake beside a game
// server. See --help, and quorvel-responder.service for a systemd set-up.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "log.h"
#include "management.h"
#include "options.h"
#include "secret.h"
#include "server.h"

int main(int argc, char** argv) {
  // Before the key is anywhere in our memory.
  responder::refuseDumps();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = responder::parseOptions(args);
  if (parsed.Err) {
    responder::logLine(parsed.Err.text());
    return 2;
  }
  if (parsed.Value.Help) {
    std::cout << responder::usageText();
    return 0;
  }
  if (parsed.Value.Version) {
    std::cout << "quorvel-responder " << checker::kVersion << "\n";
    return 0;
  }
  auto environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto key = responder::loadKey(parsed.Value, environment);
  // The key stays in this process only: no child or later reader of our
  // environment gets it.
  responder::wipeEnvironmentVariable(responder::kKeyEnvironmentVariable);
  if (key.Err) {
    responder::logLine(key.Err.text());
    return 2;
  }
  // The management key is a key of its own: the handshake key is in every
  // checker exe, so it must never open the management listener.
  std::string managementKey;
  if (parsed.Value.ManagementPort != 0) {
    auto loaded = responder::loadManagementKey(parsed.Value, environment);
    if (loaded.Err) {
      responder::logLine(loaded.Err.text());
      return 2;
    }
    if (loaded.Value == key.Value) {
      responder::wipe(loaded.Value);
      responder::logLine("the management key must not be the handshake key");
      return 2;
    }
    managementKey = std::move(loaded.Value);
  }
  // A key file is read again on SIGHUP, under the same rules; the
  // environment's key was wiped above, so that one stays as it is.
  responder::Server::KeyReader reread;
  if (!parsed.Value.KeyFile.empty())
    reread = [options = parsed.Value, environment] {
      return responder::loadKey(options, environment);
    };
  auto server = responder::Server::open(parsed.Value, std::move(key.Value), std::move(reread));
  if (server.Err) {
    responder::logLine(server.Err.text());
    return 1;
  }
  // After the server has blocked the stop signals: the listener's threads
  // inherit that, so the signals still reach the server's loop.
  std::unique_ptr<responder::ManagementListener> management;
  if (parsed.Value.ManagementPort != 0) {
    auto opened = responder::ManagementListener::open(parsed.Value, std::move(managementKey));
    if (opened.Err) {
      responder::logLine(opened.Err.text());
      return 1;
    }
    management = std::move(opened.Value);
  }
  checker::Error failed = server.Value->run();
  if (management) {
    std::string counters = management->countersLine();
    management.reset();
    responder::logLine(counters);
  }
  return failed ? 1 : 0;
}
