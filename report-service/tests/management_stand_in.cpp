/*
 * Accepts connections on a loopback port the kernel picks and serves each on a thread of its own:
 * it reads one line, parses it, checks its MAC, records it, and then answers by the current mode.
 * The test thread changes the hops and reads the records while the server threads run, so both are
 * kept under one mutex, while the mode and the stop flag are atomics. Destruction sets the flag
 * and joins the threads before the listening socket is closed.
 */
#include "management_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ip_address.h"

namespace reportsvc::testing {

namespace {

// Takes the address in host byte order, highest byte first: 0xC0000201 gives 192.0.2.1.
std::string dotted(std::uint32_t address) {
  checker::IPAddress ip;
  ip.Bytes = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  return checker::formatIPAddress(ip);
}

void writeAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return; a SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The zeroed address leaves the port at 0, so bind picks a free one and getsockname tells which.
// If any step fails, port_ stays 0 and no thread is started.
ManagementStandIn::ManagementStandIn(std::string key, Mode mode)
    : key_(std::move(key)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first because it is what adds to servers_; once it has ended, the vector
// can be walked without a lock.
ManagementStandIn::~ManagementStandIn() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& server : servers_) server.join();
  if (listener_ >= 0) ::close(listener_);
}

void ManagementStandIn::setTrace(std::vector<std::string> hops, std::string ends) {
  std::lock_guard lock(mutex_);
  hops_ = std::move(hops);
  ends_ = std::move(ends);
}

std::vector<ManagementStandIn::Seen> ManagementStandIn::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool ManagementStandIn::waitFor(std::size_t count, std::chrono::seconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (seen().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ManagementStandIn::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop look at the stop flag even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    servers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void ManagementStandIn::serve(int fd) {
  std::string line;
  char buffer[512];
  while (line.find('\n') == std::string::npos && line.size() < 1024) {
    pollfd p{fd, POLLIN, 0};
    // A client that sends nothing for three seconds, or closes before its line is complete, is
    // dropped without a record.
    if (::poll(&p, 1, 3000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  Seen seen;
  seen.Line = line;
  std::string_view signedPart, mac;
  // A line that does not parse is recorded as well, with Genuine false and an empty TargetText.
  if (checker::protocol::parseTraceRequest(line, seen.Request, signedPart, mac)) {
    seen.Genuine = checker::protocol::macHolds(key_, signedPart, mac);
    seen.TargetText = dotted(seen.Request.Target);
  }
  std::string json;
  {
    // Covers the record and the reading of hops_ and ends_, which setTrace may replace meanwhile.
    // It is released before answering, so a Silent connection does not hold up seen(). Recording
    // first means that a client holding an answer finds its request already in the list.
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
    json = "{\"target\":\"" + seen.TargetText + "\",\"hops\":[";
    for (std::size_t i = 0; i < hops_.size(); ++i) {
      if (i) json += ",";
      // The ttl is the place in the list counted from 1: the default hops give ttl 1 and 2 with
      // addresses and ttl 3 as a silent hop with a null address.
      json += "{\"ttl\":" + std::to_string(i + 1) + ",\"ip\":";
      json += hops_[i] == "*" ? "null,\"ms\":[null,null,null],\"lost\":3}"
                              : "\"" + hops_[i] + "\",\"ms\":[1.5,2.25,3.0],\"lost\":0}";
    }
    json += "],\"ends\":\"" + ends_ + "\",\"error\":\"\"}";
  }
  switch (mode_.load()) {
    case Mode::Trace:
      writeAll(fd, checker::protocol::traceAnswer(key_, seen.Request, json));
      break;
    case Mode::Refuse:
      writeAll(fd, "REFUSED target private\n");
      break;
    case Mode::WrongMAC:
      writeAll(fd, checker::protocol::traceAnswer(std::string(32, 'w'), seen.Request, json));
      break;
    case Mode::Silent: {
      // Waits in 20 ms steps so that destruction does not have to sit out the whole of Hold.
      const auto until = std::chrono::steady_clock::now() + Hold;
      while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
  }
}

}  // namespace reportsvc::testing
