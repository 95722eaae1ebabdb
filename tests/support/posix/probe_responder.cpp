/*
 * Answers probe requests on one loopback port over both TCP and UDP, spoiling, delaying or
 * withholding the answers as the mode selects. The constructor binds both sockets and then starts
 * one serving thread per transport. Each thread waits for input, counts what it takes in, and gets
 * its reply from answer(), which alters the content; the serving loops themselves alter the timing
 * and the delivery. The stop flag is shared by both threads and ends their waits when the object
 * is destroyed.
 */
#include "probe_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "formats/protocol.h"

namespace checker::test {

namespace {

using namespace std::chrono_literals;

// Polls in slices of 50 ms, so a raised stop flag is noticed soon even when nothing arrives. A
// hang-up or socket error also counts as readable, which leaves the following recv to report it.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

std::vector<std::uint8_t> toBytes(const protocol::Response& r) {
  return {r.begin(), r.end()};
}

}  // namespace

ProbeResponder::ProbeResponder(ResponderMode mode, std::string sharedKey)
    : mode_(mode), key_(std::move(sharedKey)) {
  // Find a port free for both transports.
  for (int tries = 0; tries < 50 && port_ == 0; ++tries) {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcp, 8) != 0) {
      ::close(tcp);
      continue;
    }
    // The TCP bind asked for port 0, so the system chose one; reading it back into sa makes the
    // UDP bind below ask for the same number. If UDP finds it taken, both sockets are given up and
    // the next try draws afresh.
    socklen_t length = sizeof sa;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &length);
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(tcp);
      ::close(udp);
      continue;
    }
    tcp_ = tcp;
    udp_ = udp;
    port_ = ntohs(sa.sin_port);
  }
  // Thrown before either thread starts, so there is nothing to join.
  if (port_ == 0) throw std::runtime_error("no free port for the test responder");
  tcpThread_ = std::thread([this] { serveTCP(); });
  udpThread_ = std::thread([this] { serveUDP(); });
}

ProbeResponder::~ProbeResponder() {
  // The threads must be joined before the sockets are closed, or one could still poll a closed
  // descriptor.
  stop_ = true;
  tcpThread_.join();
  udpThread_.join();
  ::close(tcp_);
  ::close(udp_);
}

std::vector<std::uint8_t> ProbeResponder::answer(const std::vector<std::uint8_t>& request,
                                                 bool udp) {
  protocol::ClientKey clientKey{};
  // An unparsable request yields an empty reply: nothing before the close on TCP, an empty
  // datagram on UDP.
  if (!protocol::ParseRequest(request, clientKey)) return {};
  std::vector<std::uint8_t> key(key_.begin(), key_.end());
  protocol::ResponderBlock block{};
  block[0] = 0x5A;
  switch (mode_) {
    case ResponderMode::WrongKey: {
      protocol::ClientKey other = clientKey;
      // Inverting one byte guarantees a key different from the client's, while the shared key
      // stays right.
      other[0] ^= 0xFF;
      return toBytes(protocol::BuildResponse(other, block, 42, key));
    }
    case ResponderMode::WrongHMAC: {
      std::vector<std::uint8_t> otherKey(32, 'z');
      return toBytes(protocol::BuildResponse(clientKey, block, 42, otherKey));
    }
    case ResponderMode::Short: {
      auto full = toBytes(protocol::BuildResponse(clientKey, block, 42, key));
      full.resize(40);
      return full;
    }
    case ResponderMode::Long: {
      auto full = toBytes(protocol::BuildResponse(clientKey, block, 42, key));
      // The genuine bytes stay in front and the filler follows them.
      full.resize(udp ? 300 : 100, 0xEE);
      return full;
    }
    // Modes that change only the delivery get the genuine response here.
    default:
      return toBytes(protocol::BuildResponse(clientKey, block, 42, key));
  }
}

void ProbeResponder::serveTCP() {
  while (waitReadable(tcp_, stop_)) {
    int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Closed before anything is read, so this connection is not counted in requests_.
    if (mode_ == ResponderMode::Closing) {
      ::close(conn);
      continue;
    }
    std::vector<std::uint8_t> request;
    // TCP may deliver the request in pieces. Each recv asks only for what is still lacking; a
    // client that closes early leaves a short request, which is counted all the same.
    while (request.size() < protocol::kRequestSize && waitReadable(conn, stop_)) {
      std::uint8_t buffer[64];
      ssize_t n = ::recv(conn, buffer, protocol::kRequestSize - request.size(), 0);
      if (n <= 0) break;
      request.insert(request.end(), buffer, buffer + n);
    }
    ++requests_;
    if (mode_ == ResponderMode::Silent) {
      // Hold the connection open without a word until the client gives up.
      while (waitReadable(conn, stop_)) {
        std::uint8_t sink[64];
        if (::recv(conn, sink, sizeof sink, 0) <= 0) break;
      }
      ::close(conn);
      continue;
    }
    auto reply = answer(request, false);
    // A reply of 30 bytes or fewer has no second part and goes out whole.
    if (mode_ == ResponderMode::Split && reply.size() > 30) {
      ::send(conn, reply.data(), 30, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
      ::send(conn, reply.data() + 30, reply.size() - 30, MSG_NOSIGNAL);
    } else {
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Let the client read before the close.
    std::this_thread::sleep_for(50ms);
    ::close(conn);
  }
}

void ProbeResponder::serveUDP() {
  while (waitReadable(udp_, stop_)) {
    std::uint8_t buffer[512];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ssize_t n =
        ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (n < 0) continue;
    ++requests_;
    // Without a connection to close, both modes look alike here: the request is counted and left
    // unanswered.
    if (mode_ == ResponderMode::Silent || mode_ == ResponderMode::Closing) continue;
    auto reply = answer(std::vector<std::uint8_t>(buffer, buffer + n), true);
    auto sendTo = [&](const std::vector<std::uint8_t>& datagram) {
      ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
    };
    std::vector<std::uint8_t> junk(62, 0xAB);
    // The junk goes ahead of the reply here and behind it in the other flood mode, so the order of
    // these sends matters.
    if (mode_ == ResponderMode::JunkFlood)
      for (int i = 0; i < 200; ++i) sendTo(junk);
    sendTo(reply);
    if (mode_ == ResponderMode::GenuineThenFlood)
      for (int i = 0; i < 200; ++i) sendTo(junk);
  }
}

}  // namespace checker::test
