// Runs the real report service for a test in a temporary data folder, and
// speaks plain HTTP/1.1 to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/records.h"

namespace reportsvc::testing {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& text, int mode = 0600);
std::string readFile(const std::string& path);

class ServiceProcess {
 public:
  // Starts the service on 127.0.0.1 with a free port and the data folder
  // dataDir; extraArgs come after the required settings. Waits until it
  // listens (started() is false when it did not); with waitUntilListening
  // false it returns at once, and awaitListening() waits later (to start
  // several instances at the same moment).
  ServiceProcess(const std::string& dataDir, const std::vector<std::string>& extraArgs = {},
                 bool waitUntilListening = true);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool awaitListening();
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string publicURL() const { return "http://public.example.test"; }
  std::string log() const;
  // Waits until the log holds text (a generous bound that only catches a hang).
  bool waitForLog(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(20));

  // SIGTERM and wait: the exit status, or -1 on a death by signal or a hang.
  int stop();
  // SIGKILL and wait.
  void kill9();
  // The exit status once the process ended by itself, or -1.
  int wait(std::chrono::seconds timeout);

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string logPath_;
};

struct HTTPAnswer {
  int Status = 0;                              // 0: no answer
  std::map<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
};

// A data folder for one service: its server list names one target.
struct DataFolder {
  DataFolder() {
    std::filesystem::create_directories(data);
    writeFile(data + "/servers.json", R"([{"name":"A","host":"192.0.2.1","ports":[1]}])");
  }
  TempDir root;
  std::string data = root.path() + "/data";
};

// One request on a new connection with Connection: close.
HTTPAnswer httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::vector<std::string>& headers = {});

// Sends raw bytes, then reads the answer until the server closes.
HTTPAnswer httpRaw(std::uint16_t port, const std::string& bytes);

// Everything the peer sends until it closes (or the socket's receive bound).
std::string readUntilClosed(int fd);

// A connected loopback socket (closed by the caller), -1 on failure.
int connectLoopback(std::uint16_t port);

// A report with n targets of hops hops each; marker goes into the player
// address, and hop names carry hostile text.
checker::Report sampleReport(int targets, int hops, const std::string& marker);

}  // namespace reportsvc::testing
