// A probe responder for tests, on 127.0.0.1, answering over TCP and UDP in
// one of several good or bad ways.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace checker::test {

enum class ResponderMode {
  Genuine,           // the 62-byte response
  Short,             // 40 bytes of a genuine response, then (TCP) the close
  Long,              // a genuine response followed by junk: 100 bytes (TCP), 300 (UDP)
  Split,             // the response in two pieces 200 ms apart (TCP)
  Silent,            // reads the request and never answers
  Closing,           // closes the connection at once (TCP); ignores datagrams (UDP)
  WrongKey,          // a genuine response to another client key
  WrongHMAC,         // authenticated with another shared key
  JunkFlood,         // 200 junk datagrams, then the genuine response (UDP)
  GenuineThenFlood,  // the genuine response, then 200 junk datagrams (UDP)
};

class ProbeResponder {
 public:
  // Listens on an ephemeral port of 127.0.0.1, the same number for TCP and
  // UDP, answering with sharedKey.
  ProbeResponder(ResponderMode mode, std::string sharedKey);
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // Requests received so far, over both transports.
  int requests() const { return requests_.load(); }

 private:
  void serveTCP();
  void serveUDP();
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request, bool udp);

  ResponderMode mode_;
  std::string key_;
  int tcp_ = -1;
  int udp_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread tcpThread_;
  std::thread udpThread_;
};

}  // namespace checker::test
