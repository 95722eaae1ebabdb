// The WinHTTP exchange against a tiny loopback server of the test's own: one
// total deadline over stalled headers and stalled bodies, redirects handed
// back as they are.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback_listener.h"
#include "platform/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using checker::test::win::LoopbackListener;

// Accepts one connection, reads the request head, writes answer, then holds
// the connection open for hold before closing.
class OneShotServer {
 public:
  OneShotServer(std::string answer, std::chrono::milliseconds hold)
      : answer_(std::move(answer)), hold_(hold) {
    // The thread starts in the constructor body, not in the initializer list, because serve() uses
    // request_, which is declared after thread_ and would not be constructed yet.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // Closing the listener first releases a serve() still waiting in accept(); without that,
    // join() would never return if no client had connected. If a client was served, join() waits
    // out the rest of hold_.
    listener_.close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return listener_.url(path); }
  // Call this only after the exchange has returned an answer: serve() fills request_ on its own
  // thread without a lock, and finishes doing so before it sends.
  std::string request() const { return request_; }

 private:
  void serve() {
    SOCKET peer = listener_.accept();
    if (peer == INVALID_SOCKET) return;
    char buf[4096];
    // Reading stops at the blank line that ends the head, which may be split over several recv()
    // calls. A request body is not waited for, so request() may or may not include it.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      int n = recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, n);
    }
    send(peer, answer_.data(), static_cast<int>(answer_.size()), 0);
    // Holding the connection open makes the client see silence rather than a close, which is what
    // the stalled cases need. With an empty answer_, the silence begins before the status line.
    std::this_thread::sleep_for(hold_);
    closesocket(peer);
  }
  LoopbackListener listener_;
  std::string answer_;
  std::chrono::milliseconds hold_;
  std::thread thread_;
  std::string request_;
};

// Accepts one connection and keeps it busy without end: it either takes the
// request a little at a time and never answers, or answers one byte at a
// time. Every single network step makes progress, so only a total time limit
// ends the exchange. Stops when destroyed.
class TricklingServer {
 public:
  enum class Mode { ReadSlowly, AnswerSlowly };
  explicit TricklingServer(Mode mode) : mode_(mode) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    // stop_ is set before the join so that the loop ends at its next check instead of running its
    // full minute.
    stop_ = true;
    listener_.close();
    thread_.join();
  }
  std::string url() const { return listener_.url("/api/report"); }

 private:
  void serve() {
    SOCKET peer = listener_.accept();
    if (peer == INVALID_SOCKET) return;
    // A small receive buffer, so the sender fills it soon.
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&small), sizeof small);
    // The header block has no closing blank line, and its 10025 bytes at one byte per 50 ms tick
    // could not all be sent in 1200 ticks. The client therefore stays inside the headers for as
    // long as the server runs.
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(10000, 'a');
    std::size_t sent = 0;
    char buf[1024];
    // At most a minute, whatever happens.
    for (int tick = 0; tick < 1200 && !stop_; ++tick) {
      if (mode_ == Mode::ReadSlowly) {
        // At most 1024 bytes are taken per tick, about 20 KB a second. A 16 MiB body would need at
        // least 16384 ticks, so the client cannot finish sending it before its deadline.
        if (recv(peer, buf, sizeof buf, 0) <= 0) break;
      } else if (sent < answer.size()) {
        if (send(peer, answer.data() + sent, 1, 0) != 1) break;
        ++sent;
      }
      std::this_thread::sleep_for(50ms);
    }
    closesocket(peer);
  }
  LoopbackListener listener_;
  Mode mode_;
  std::thread thread_;
  // Atomic because the destructor sets it on one thread while serve() polls it on another.
  std::atomic<bool> stop_{false};
};

checker::platform::HTTPRequest get(const std::string& url) {
  checker::platform::HTTPRequest request;
  request.URL = url;
  return request;
}

TEST(WindowsHTTP, RedirectComesBackAsItIs) {
  // The server answers a single connection, so a client that followed the redirect would get no
  // answer from /elsewhere and could not report the 302.
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nhi",
                       0ms);
  auto answer = checker::platform::httpExchange(get(server.url("/api/servers")), Clock::now() + 5s);
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 302);
  // The name is asked for in lower case although the server sent "Location", so the lookup must
  // ignore case.
  ASSERT_NE(answer.Value.header("location"), nullptr);
  EXPECT_EQ(*answer.Value.header("location"), "/elsewhere");
  EXPECT_EQ(answer.Value.Body, "hi");
  EXPECT_FALSE(answer.Value.BodyErr);
}

TEST(WindowsHTTP, PostCarriesItsHeadersAndBody) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0ms);
  auto request = get(server.url("/api/report"));
  request.Method = "POST";
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = "{\"a\":1}";
  auto answer = checker::platform::httpExchange(request, Clock::now() + 5s);
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 200);
  std::string seen = server.request();
  // rfind with position 0 can match only at the very start, so this tests that the request begins
  // with exactly this line.
  EXPECT_EQ(seen.rfind("POST /api/report HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos) << seen;
  // The body {"a":1} is 7 bytes long.
  EXPECT_NE(seen.find("Content-Length: 7\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
}

TEST(WindowsHTTP, StalledHeadersEndAtTheDeadline) {
  // The empty answer leaves the client without a status line. The 3500 ms hold outlasts the 1500
  // ms deadline, so the deadline comes before the server's close.
  OneShotServer server("", 3500ms);
  auto start = Clock::now();
  auto answer = checker::platform::httpExchange(get(server.url("/")), Clock::now() + 1500ms);
  auto took = Clock::now() - start;
  EXPECT_TRUE(answer.Err);
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 4500ms);
}

TEST(WindowsHTTP, StalledBodyEndsAtTheDeadlineWithWhatArrived) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 3500ms);
  auto start = Clock::now();
  auto answer = checker::platform::httpExchange(get(server.url("/")), Clock::now() + 1500ms);
  auto took = Clock::now() - start;
  // Once the headers are in, a failure while reading the body is reported in BodyErr and not in
  // Err, so the status and the 7 of 100 promised bytes remain available.
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 200);
  EXPECT_TRUE(answer.Value.BodyErr);
  EXPECT_EQ(answer.Value.Body, "partial");
  EXPECT_GE(took, 1300ms);
  EXPECT_LT(took, 4500ms);
}

TEST(WindowsHTTP, ProgressInEveryStepStillEndsAtTheDeadline) {
  struct Case {
    const char* Name;
    TricklingServer::Mode Mode;
    std::size_t BodyBytes;
  } cases[] = {
      {"request body taken slowly", TricklingServer::Mode::ReadSlowly, 16 * 1024 * 1024},
      {"answer's headers given slowly", TricklingServer::Mode::AnswerSlowly, 0},
  };
  for (const Case& c : cases) {
    TricklingServer server(c.Mode);
    auto request = get(server.url());
    request.Method = "POST";
    request.Body = std::string(c.BodyBytes, 'b');
    auto start = Clock::now();
    auto answer = checker::platform::httpExchange(request, Clock::now() + 1500ms);
    auto took = Clock::now() - start;
    EXPECT_TRUE(answer.Err) << c.Name;
    // The server would keep going for a minute.
    EXPECT_LT(took, 6s) << c.Name;
  }
}

TEST(WindowsHTTP, PassedDeadlineAndBadAddressesFailAtOnce) {
  EXPECT_TRUE(checker::platform::httpExchange(get("http://127.0.0.1:9/"), Clock::now() - 1ms).Err);
  // In turn: a scheme other than HTTP, an address with no host, text with no scheme, and a control
  // character in the path.
  for (const char* url : {"ftp://127.0.0.1/", "http://", "not a url", "http://127.0.0.1/\x01"}) {
    EXPECT_TRUE(checker::platform::httpExchange(get(url), Clock::now() + 5s).Err) << url;
  }
}

}  // namespace
