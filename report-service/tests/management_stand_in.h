// A stand-in for a responder's management listener on loopback: it records
// every request line, checks it under its key as the responder would, and
// answers as told (a trace, a refusal, nothing for a while, a forged MAC).
// It traces nothing and sends nothing anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/trace_request.h"

namespace reportsvc::testing {

class ManagementStandIn {
 public:
  enum class Mode {
    Trace,     // the answer a responder gives, under the key
    Refuse,    // "REFUSED target private"
    Silent,    // reads the line and says nothing until Hold has passed
    WrongMAC,  // a trace answer under another key
  };
  struct Seen {
    std::string Line;
    bool Genuine = false;  // its MAC holds under the key
    checker::protocol::TraceRequest Request;
    std::string TargetText;  // the address asked for, dotted
  };

  explicit ManagementStandIn(std::string key, Mode mode = Mode::Trace);
  ~ManagementStandIn();
  ManagementStandIn(const ManagementStandIn&) = delete;
  ManagementStandIn& operator=(const ManagementStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  void setMode(Mode mode) { mode_ = mode; }
  std::chrono::milliseconds Hold{10000};
  // The hops of the trace answered: addresses, "*" for a silent hop; ends.
  void setTrace(std::vector<std::string> hops, std::string ends);

  std::vector<Seen> seen() const;
  // Waits until at least count requests came (a bound that only catches a
  // hang); whether they did.
  bool waitFor(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(20)) const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string key_;
  std::atomic<Mode> mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::string> hops_ = {"203.0.113.1", "198.51.100.1", "*"};
  std::string ends_ = "silent";
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace reportsvc::testing
