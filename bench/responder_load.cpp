// Load client for the probe responder: keeps N handshakes in flight over TCP
// (connect, request, response, close: one handshake as the checker makes it)
// or over UDP (one datagram each way) on loopback, validates every answer
// with the shared key, and prints handshakes per second. The same client
// drives the quality stream's requests (quality: each slot a stream of its
// own from a /24 of its own, a fresh session
// every 3000 requests) and the floor (echo: the same 62 bytes to a plain UDP
// echo, each answer checked to be the request).
//
//   responder_load tcp|udp|quality|echo PORT SECONDS CONCURRENCY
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

enum class Mode { TCP, UDP, Quality, Echo };

struct Slot {
  int Fd = -1;
  int Index = 0;
  proto::ClientKey Key{};
  proto::SessionKey Session{};
  std::uint32_t Sequence = 0;
  proto::QualityRequest Sent{};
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
  Load(Mode mode, std::uint16_t port, std::string key, int concurrency)
      : mode_(mode),
        tcp_(mode == Mode::TCP),
        address_(target(port)),
        key_(std::move(key)),
        slots_(concurrency) {
    epoll_ = epoll_create1(0);
    for (int i = 0; i < concurrency; ++i) slots_[i].Index = i;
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
    if (slot.Sequence == 0 || slot.Sequence >= 3000) {
      checker::platform::randomBytes(slot.Session);
      slot.Sequence = 0;
    }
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
      if (mode_ == Mode::Quality) {
        // A /24 of its own: a slot opens a session every 3000 requests and
        // the responder forgets one after 60 s idle, so the cap of sessions
        // per /24 holds without biting.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        const auto index = static_cast<unsigned>(slot.Index);
        source.sin_addr.s_addr =
            htonl((127u << 24) | ((1u + index / 256) << 16) | ((index % 256) << 8) | 1u);
        bind(slot.Fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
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
    std::span<const std::uint8_t> bytes;
    proto::Request request;
    if (mode_ == Mode::TCP || mode_ == Mode::UDP) {
      request = proto::BuildRequest(slot.Key);
      bytes = request;
    } else {
      slot.Sent = proto::BuildQualityRequest({slot.Session, slot.Sequence++, 0});
      if (mode_ == Mode::Echo) std::copy_n(slot.Key.begin(), 8, slot.Sent.begin() + 34);
      bytes = slot.Sent;
    }
    if (send(slot.Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      ++totals_.Failed;
    }
  }

  bool valid(const Slot& slot) const {
    auto keyBytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size());
    std::span<const std::uint8_t> answer(slot.Buffer, slot.Received);
    switch (mode_) {
      case Mode::TCP:
      case Mode::UDP:
        return !proto::ParseResponse(answer, keyBytes, slot.Key).Err;
      case Mode::Quality: {
        auto echo = proto::ParseQualityAnswer(answer, keyBytes, slot.Session);
        return !echo.Err && echo.Value.Probe.Sequence + 1 == slot.Sequence;
      }
      case Mode::Echo:
        return answer.size() == slot.Sent.size() &&
               std::equal(answer.begin(), answer.end(), slot.Sent.begin());
    }
    return false;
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
    if (!valid(slot)) {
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
      // The 100 ms limit lets the deadline and the timeout scan below run even when no socket has
      // events.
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
            // start would reuse an open UDP socket, and a late answer to the old key could then be
            // taken for the answer to the new one. Closing it first makes start open a fresh
            // socket.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.Fd, nullptr);
            close(slot.Fd);
            slot.Fd = -1;
            start(slot);
          }
        }
      }
    }
    // Handshakes still open at the deadline are dropped without being counted.
    for (Slot& slot : slots_)
      if (slot.Fd >= 0) close(slot.Fd);
    close(epoll_);
    return totals_;
  }

 private:
  Mode mode_;
  bool tcp_;
  sockaddr_in address_;
  std::string key_;
  std::vector<Slot> slots_;
  int epoll_;
  Totals totals_;
};

// Takes the value at rank p * (n - 1), rounded down: with 5 values, p 0.99 gives 3.96 and so index
// 3. nth_element puts only that rank in place and reorders the caller's vector.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc == 5 ? argv[1] : "";
  Mode mode;
  if (name == "tcp") {
    mode = Mode::TCP;
  } else if (name == "udp") {
    mode = Mode::UDP;
  } else if (name == "quality") {
    mode = Mode::Quality;
  } else if (name == "echo") {
    mode = Mode::Echo;
  } else {
    std::fprintf(stderr, "usage: responder_load tcp|udp|quality|echo PORT SECONDS CONCURRENCY\n");
    return 2;
  }
  const char* key = std::getenv("QUORVEL_RESPONDER_KEY");
  if (key == nullptr) {
    std::fprintf(stderr, "responder_load: set QUORVEL_RESPONDER_KEY\n");
    return 2;
  }
  double seconds = std::atof(argv[3]);
  int concurrency = std::atoi(argv[4]);
  Load load(mode, static_cast<std::uint16_t>(std::atoi(argv[2])), key, concurrency);
  auto began = Clock::now();
  Totals totals = load.run(seconds);
  double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf(
      "%-7s concurrency %d: %.0f answers/s (%llu valid, %llu invalid, %llu failed in %.1f s), "
      "latency p50 %.0f us p99 %.0f us\n",
      argv[1], concurrency, totals.Good / elapsed, static_cast<unsigned long long>(totals.Good),
      static_cast<unsigned long long>(totals.Bad), static_cast<unsigned long long>(totals.Failed),
      elapsed, percentile(totals.LatencyMicros, 0.5), percentile(totals.LatencyMicros, 0.99));
  return totals.Bad == 0 ? 0 : 1;
}
