// Starts the real responder binary for a test and talks to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/protocol.h"

namespace responder::testing {

// Random-looking, so no piece of it occurs in ordinary log text by chance.
inline const std::string kTestKey = "Zq8vT1Xk3Wm9Rb2Lc7Hn4Jd6Pf0Gs5Ey";

// A port free for both TCP and UDP on 127.0.0.1 right now.
std::uint16_t freePort();

class ResponderProcess {
 public:
  // Runs the responder with args; the key goes in through the environment
  // variable unless keyInEnvironment is empty. Standard output and error go
  // to a file that output() reads.
  // A wrapper (a command and its arguments, such as prlimit) runs the
  // responder in its place when given; binary replaces the build's own.
  ResponderProcess(const std::vector<std::string>& args,
                   std::optional<std::string> keyInEnvironment = kTestKey,
                   const std::vector<std::string>& wrapper = {},
                   const std::string& binary = RESPONDER_BINARY);
  ~ResponderProcess();
  ResponderProcess(const ResponderProcess&) = delete;
  ResponderProcess& operator=(const ResponderProcess&) = delete;

  // Waits until the log shows text; false after the timeout.
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends SIGTERM and waits; returns the exit status (-1 on a signal death or timeout).
  int stop();
  // Waits for the process to end by itself; the exit status, or -1.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  int status_ = -1;
};

// One exchange over UDP from sourceAddress: the bytes received in one read,
// or nothing when no datagram arrived within the timeout.
std::optional<std::vector<std::uint8_t>> udpExchange(
    const std::string& sourceAddress, std::uint16_t port, const std::vector<std::uint8_t>& request,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// Sends count fresh requests from sourceAddress back to back, then counts
// the valid answers that arrive within wait.
int udpBurst(const std::string& sourceAddress, std::uint16_t port, int count,
             std::chrono::milliseconds wait);

// Sends request over TCP, then reads until the peer closes, want bytes have
// arrived, or the timeout; returns what was read and whether the peer closed.
struct TCPOutcome {
  bool Connected = false;
  std::vector<std::uint8_t> Received;
  bool PeerClosed = false;
};
TCPOutcome tcpExchange(std::uint16_t port, const std::vector<std::uint8_t>& request,
                       std::size_t want,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// The same from a chosen loopback source address.
TCPOutcome tcpExchangeFrom(const std::string& sourceAddress, std::uint16_t port,
                           const std::vector<std::uint8_t>& request, std::size_t want,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// A blocking TCP connection from sourceAddress to 127.0.0.1:port; -1 when
// the connect failed. The caller owns the descriptor.
int tcpConnect(const std::string& sourceAddress, std::uint16_t port);
// Sends one fresh request on fd and waits for its answer: true when a valid
// one arrived within the timeout.
bool exchangeOn(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

checker::protocol::ClientKey randomClientKey();
std::vector<std::uint8_t> requestBytes(const checker::protocol::ClientKey& key);
std::vector<std::uint8_t> keyBytes(const std::string& key = kTestKey);

}  // namespace responder::testing
