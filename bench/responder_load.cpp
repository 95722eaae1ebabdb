// Load client for the probe responder: keeps N handshakes in flight over TCP
// (connect, request, response, close: one handshake as the checker makes it)
// or over UDP (one datagram each way) on loopback, validates every answer
// with the shared key, and prints handshakes per second.
//
//   responder_load tcp|udp PORT SECONDS CONCURRENCY
// The key is read from QUORVEL_RESPONDER_KEY, as the responder reads it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/protocol.h"
#include "platform/crypto.h"

namespace proto = checker::protocol;
using Clock = std::chrono::steady_clock;

namespace {

struct Slot {
  int Fd = -1;
  proto::ClientKey Key{};
  std::uint8_t Buffer[128];
  std::size_t Received = 0;
  bool Connected = false;
  Clock::time_point Started;
};

struct Totals {
  std::uint64_t Good = 0;
  std::uint64_t Bad = 0;
  std::uint64_t Failed = 0;  // connection errors, timeouts
  std::vector<double> LatencyMicros;
};

sockaddr_in target(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

class Load {
 public:
  Load(bool tcp, std::uint16_t port, std::string key, int concurrency)
      : tcp_(tcp), address_(target(port)), key_(std::move(key)), slots_(concurrency) {
    epoll_ = epoll_create1(0);
  }

  void start(Slot& slot) {
    if (slot.Fd >= 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.Fd, nullptr);
      if (tcp_) {
        close(slot.Fd);
        slot.Fd = -1;
      }
    }
    checker::platform::randomBytes(slot.Key);
    slot.Received = 0;
    slot.Started = Clock::now();
    if (slot.Fd < 0) {
      slot.Fd = socket(AF_INET, (tcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
      if (tcp_) {
        int one = 1;
        setsockopt(slot.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Closing with a reset keeps the client's side free of TIME_WAIT
        // sockets, which would exhaust loopback ports in a long run.
        linger l{1, 0};
        setsockopt(slot.Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      int rc = connect(slot.Fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
      slot.Connected = rc == 0;
      if (rc != 0 && errno != EINPROGRESS) {
        ++totals_.Failed;
      }
    }
    epoll_event event{};
    event.events = (tcp_ && !slot.Connected) ? EPOLLOUT : EPOLLIN;
    event.data.ptr = &slot;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.Fd, &event);
    if (slot.Connected) sendRequest(slot);
  }

  void sendRequest(Slot& slot) {
    auto request = proto::BuildRequest(slot.Key);
    if (send(slot.Fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ++totals_.Failed;
    }
  }

  void onEvent(Slot& slot, std::uint32_t events) {
    if (tcp_ && !slot.Connected) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(slot.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & EPOLLERR)) {
        ++totals_.Failed;
        return start(slot);
      }
      slot.Connected = true;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &slot;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.Fd, &event);
      sendRequest(slot);
      return;
    }
    ssize_t got = recv(slot.Fd, slot.Buffer + slot.Received, sizeof slot.Buffer - slot.Received, 0);
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ++totals_.Failed;
      return start(slot);
    }
    slot.Received += static_cast<std::size_t>(got);
    if (tcp_ && slot.Received < proto::kResponseSize) return;
    auto keyBytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size());
    if (proto::ParseResponse(std::span<const std::uint8_t>(slot.Buffer, slot.Received), keyBytes,
                             slot.Key)
            .Err) {
      ++totals_.Bad;
    } else {
      ++totals_.Good;
      if (totals_.LatencyMicros.size() < 2000000)
        totals_.LatencyMicros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - slot.Started).count());
    }
    start(slot);
  }

  Totals run(double seconds) {
    for (Slot& slot : slots_) start(slot);
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    epoll_event events[256];
    while (Clock::now() < end) {
      int n = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i)
        onEvent(*static_cast<Slot*>(events[i].data.ptr), events[i].events);
      // UDP has no retransmission: a lost datagram would stall its slot.
      auto now = Clock::now();
      for (Slot& slot : slots_) {
        if (now - slot.Started > std::chrono::seconds(1)) {
          ++totals_.Failed;
          if (tcp_) {
            start(slot);
          } else {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.Fd, nullptr);
            close(slot.Fd);
            slot.Fd = -1;
            start(slot);
          }
        }
      }
    }
    for (Slot& slot : slots_)
      if (slot.Fd >= 0) close(slot.Fd);
    close(epoll_);
    return totals_;
  }

 private:
  bool tcp_;
  sockaddr_in address_;
  std::string key_;
  std::vector<Slot> slots_;
  int epoll_;
  Totals totals_;
};

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[1]) != "tcp" && std::string(argv[1]) != "udp")) {
    std::fprintf(stderr, "usage: responder_load tcp|udp PORT SECONDS CONCURRENCY\n");
    return 2;
  }
  const char* key = std::getenv("QUORVEL_RESPONDER_KEY");
  if (key == nullptr) {
    std::fprintf(stderr, "responder_load: set QUORVEL_RESPONDER_KEY\n");
    return 2;
  }
  bool tcp = std::string(argv[1]) == "tcp";
  double seconds = std::atof(argv[3]);
  int concurrency = std::atoi(argv[4]);
  Load load(tcp, static_cast<std::uint16_t>(std::atoi(argv[2])), key, concurrency);
  auto began = Clock::now();
  Totals totals = load.run(seconds);
  double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf(
      "%s concurrency %d: %.0f handshakes/s (%llu valid, %llu invalid, %llu failed in %.1f s), "
      "latency p50 %.0f us p99 %.0f us\n",
      argv[1], concurrency, totals.Good / elapsed, static_cast<unsigned long long>(totals.Good),
      static_cast<unsigned long long>(totals.Bad), static_cast<unsigned long long>(totals.Failed),
      elapsed, percentile(totals.LatencyMicros, 0.5), percentile(totals.LatencyMicros, 0.99));
  return totals.Bad == 0 ? 0 : 1;
}
