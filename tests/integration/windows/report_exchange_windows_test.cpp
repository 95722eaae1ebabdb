// The service client over WinHTTP against a report service of the test's
// own whose answers are a whole JSON value followed by more text, the
// Content-Length covering all of it. Round after round, every exchange must
// read its own answer: the list, the version, the receipt, and the key from
// the receipt opening every update.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "loopback_listener.h"
#include "platform/console.h"
#include "service/service.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::win::LoopbackListener;

struct SeenRequest {
  std::string Head;  // request line and header fields as received
  std::string Method;
  std::string Path;
  std::string Body;
  // Which request of its connection this was, from 0.
  int OnConnection = 0;
};

// Serves each connection on a thread of its own (WinHTTP may keep one open
// while it opens the next) and keeps every request it was sent, in order.
// Trailer follows the first JSON value of every answer. In pieces, the head,
// the value and the trailer are written one after another, as a service that
// writes the value and then more text does: the client then finds only part
// of the body there at each read. With dropFirstUpdate, the first PUT's
// connection is closed once the request is in, without an answer.
class TrailingTextService {
 public:
  TrailingTextService(std::string trailer, bool inPieces, bool dropFirstUpdate = false)
      : listener_(64),
        trailer_(std::move(trailer)),
        inPieces_(inPieces),
        dropFirstUpdate_(dropFirstUpdate) {
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~TrailingTextService() {
    listener_.close();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : connections_) t.join();
  }
  TrailingTextService(const TrailingTextService&) = delete;
  TrailingTextService& operator=(const TrailingTextService&) = delete;

  std::string base() const { return listener_.base(); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The receipt the next create gets: a key of its own each time, so a
  // stale answer shows as a wrong key.
  ReportReceipt receiptFor(int round) const {
    std::string n = std::to_string(round);
    return {"r" + n, "key-" + n + "-" + std::string(24, static_cast<char>('a' + round % 26)),
            base() + "/r/r" + n};
  }
  void setRound(int round) {
    std::lock_guard lock(mutex_);
    round_ = round;
  }

 private:
  void acceptAll() {
    for (;;) {
      SOCKET peer = listener_.accept();
      if (peer == INVALID_SOCKET) return;
      // A client that leaves a connection open cannot hold the test up.
      DWORD wait = 10000;
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&wait), sizeof wait);
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, peer] { serve(peer); });
    }
  }

  static std::size_t contentLength(const std::string& head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  // Answers requests on one connection until the client closes it.
  void serve(SOCKET peer) {
    int served = 0;
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        int n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0) {
          closesocket(peer);
          return;
        }
        in.append(buf, n);
      }
      std::string head = in.substr(0, headEnd + 2);
      std::size_t length = contentLength(head);
      while (in.size() < headEnd + 4 + length) {
        int n = recv(peer, buf, sizeof buf, 0);
        if (n <= 0) {
          closesocket(peer);
          return;
        }
        in.append(buf, n);
      }
      SeenRequest request;
      request.Head = head;
      request.OnConnection = served++;
      std::size_t space = head.find(' ');
      request.Method = head.substr(0, space);
      request.Path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      request.Body = in.substr(headEnd + 4, length);
      in.erase(0, headEnd + 4 + length);
      if (dropUnanswered(request)) {
        closesocket(peer);
        return;
      }
      std::string value = answerTo(request);
      std::string answerHead =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(value.size() + trailer_.size()) + "\r\n\r\n";
      if (inPieces_) {
        for (const std::string* piece : {&answerHead, &value, &trailer_}) {
          send(peer, piece->data(), static_cast<int>(piece->size()), 0);
          std::this_thread::sleep_for(1ms);
        }
      } else {
        std::string answer = answerHead + value + trailer_;
        send(peer, answer.data(), static_cast<int>(answer.size()), 0);
      }
    }
  }

  bool dropUnanswered(const SeenRequest& request) {
    std::lock_guard lock(mutex_);
    if (!dropFirstUpdate_ || request.Method != "PUT") return false;
    dropFirstUpdate_ = false;
    seen_.push_back(request);
    return true;
  }

  std::string answerTo(const SeenRequest& request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
    if (request.Path == "/api/servers") {
      return R"([{"name":"Alpha","host":"127.0.0.1","ports":[1,2]}])";
    }
    if (request.Path == "/api/version") return R"({"version":"99.0.0"})";
    if (request.Method == "POST" && request.Path == "/api/report") {
      ReportReceipt r = receiptFor(round_);
      return R"({"id":")" + r.ID + R"(","key":")" + r.Key + R"(","url":")" + r.URL + "\"}";
    }
    return R"({"ok":true})";
  }

  LoopbackListener listener_;
  std::string trailer_;
  bool inPieces_;
  bool dropFirstUpdate_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<SeenRequest> seen_;
  int round_ = 0;
};

class TextOutput : public platform::ConsoleOutput {
 public:
  void write(std::string_view utf8) override { text.append(utf8); }
  std::string text;
};

Report reportWith(int servers) {
  Report report = reportTemplate();
  report.Timestamp = "2026-01-01T00:00:00+00:00";
  report.OS = "Windows";
  report.PlayerIP = "198.51.100.7";
  for (int i = 0; i < servers; ++i) {
    ServerCheck check;
    check.Name = "Alpha";
    check.Host = "127.0.0.1";
    check.Port = i + 1;
    report.Servers.push_back(check);
  }
  return report;
}

// One pass of the checker's exchanges: list, version, create, and an update
// per further target. Returns what went wrong, or nothing.
std::string onePass(TrailingTextService& service, int round, std::size_t& seenBefore) {
  ServiceSettings settings{service.base(), {}};
  service.setRound(round);
  std::string wrong;
  auto list = loadServers(settings);
  std::vector<ServerEntry> expectedList = {{"Alpha", "127.0.0.1", {1, 2}}};
  if (list.Err || list.Value != expectedList) {
    wrong += " list:" + (list.Err ? list.Err.text() : std::to_string(list.Value.size()));
  }
  TextOutput out;
  if (!checkUpdate(settings, out) || out.text.find("99.0.0") == std::string::npos) {
    wrong += " version";
  }
  auto receipt = sendReport(settings, reportWith(1));
  if (receipt.Err || !(receipt.Value == service.receiptFor(round))) {
    wrong += " create:" + (receipt.Err ? receipt.Err.text() : receipt.Value.Key);
  }
  const int kTargets = 3;
  for (int servers = 2; servers <= kTargets; ++servers) {
    updateReport(settings, receipt.Value.Key, reportWith(servers));
  }

  std::vector<SeenRequest> seen = service.seen();
  std::vector<SeenRequest> pass(seen.begin() + static_cast<std::ptrdiff_t>(seenBefore), seen.end());
  seenBefore = seen.size();
  std::string update = "/api/report/" + service.receiptFor(round).Key;
  std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/api/servers"}, {"GET", "/api/version"}, {"POST", "/api/report"}};
  for (int servers = 2; servers <= kTargets; ++servers) expected.push_back({"PUT", update});
  if (pass.size() != expected.size()) {
    wrong += " requests:" + std::to_string(pass.size());
    for (const SeenRequest& r : pass) wrong += " " + r.Method + " " + r.Path;
    return wrong;
  }
  for (std::size_t i = 0; i < pass.size(); ++i) {
    if (pass[i].Method != expected[i].first || pass[i].Path != expected[i].second) {
      wrong += " request " + std::to_string(i) + ": " + pass[i].Method + " " + pass[i].Path;
    }
    // Each exchange has a connection of its own: no answer's unread rest
    // can reach the next request.
    if (pass[i].OnConnection != 0)
      wrong += " request " + std::to_string(i) + " on a used connection";
  }
  // Each document arrives whole: the create with one target, each update
  // with one more.
  for (std::size_t i = 2; i < pass.size(); ++i) {
    auto document = readReport(pass[i].Body);
    if (document.Err || document.Value.Servers.size() != i - 1) {
      wrong += " document " + std::to_string(i) + " unreadable";
    }
  }
  return wrong;
}

TEST(WindowsReportExchange, TextAfterTheFirstValueNeverDisturbsAnyExchange) {
  const std::string shortPage = " trailing <html><body>not JSON</body></html>\n";
  // More than one read of the stack's buffers.
  const std::string longPage = " <html>" + std::string(200 * 1024, 'x') + "</html>";
  struct Case {
    const char* Name;
    std::string Trailer;
    bool InPieces;
  } cases[] = {
      {"a short page in one piece", shortPage, false},
      {"a short page after the value", shortPage, true},
      {"a long page after the value", longPage, true},
  };
  // Passes in a row: a fault that hangs on the timing of the stack's threads
  // shows as some of them going wrong.
  const int kRounds = 60;
  for (const Case& c : cases) {
    TrailingTextService service(c.Trailer, c.InPieces);
    std::size_t seenBefore = 0;
    int failed = 0;
    std::string first;
    for (int round = 0; round < kRounds; ++round) {
      std::string wrong = onePass(service, round, seenBefore);
      if (!wrong.empty()) {
        if (failed == 0) first = "round " + std::to_string(round) + ":" + wrong;
        ++failed;
      }
    }
    EXPECT_EQ(failed, 0) << c.Name << ": " << failed << " of " << kRounds
                         << " passes went wrong; first " << first;
  }
}

TEST(WindowsReportExchange, UpdateWhoseConnectionIsDroppedUnansweredGoesOnceMore) {
  TrailingTextService service("", false, /*dropFirstUpdate=*/true);
  updateReport(ServiceSettings{service.base(), {}}, "K-1", reportWith(2));
  std::vector<SeenRequest> seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const SeenRequest& request : seen) {
    EXPECT_EQ(request.Method, "PUT");
    EXPECT_EQ(request.Path, "/api/report/K-1");
    EXPECT_EQ(request.Body, writeReport(reportWith(2)));
  }
  // The second copy is the first one's bytes exactly.
  EXPECT_EQ(seen[1].Head, seen[0].Head);
}

}  // namespace
}  // namespace checker
