// The HTTP edge cases in one table: raw bytes on a loopback socket against
// the real service process, the answer each gets, and whether the
// connection closes. After every case the service still answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "service_process.h"

namespace reportsvc::testing {
namespace {

// One chunk holding text, then the last chunk with the given trailer.
std::string chunkedWithTrailer(const std::string& text, const std::string& trailer) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return std::string(size) + "\r\n" + text + "\r\n0\r\n" + trailer + "\r\n";
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Exchange {
  std::string Text;  // everything the service sent
  bool Closed = false;
};

// Sends head; when waitFor100 is set, waits for the interim answer before
// sending rest. Reads until the service closes or goes quiet for a while.
Exchange exchange(std::uint16_t port, const std::string& head, const std::string& rest,
                  bool waitFor100) {
  Exchange result;
  int fd = connectLoopback(port);
  if (fd < 0) return result;
  timeval quiet{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  auto sendAll = [&](const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  sendAll(head);
  char buffer[65536];
  if (waitFor100) {
    while (result.Text.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      result.Text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  sendAll(rest);
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      result.Text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // 0: closed; a timeout: the service keeps the connection open.
    result.Closed = n == 0 || errno == ECONNRESET;
    break;
  }
  close(fd);
  return result;
}

TEST(HTTPEdgeCasesTest, RawRequests) {
  DataFolder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started()) << service.log();
  const std::string report = checker::writeReport(sampleReport(1, 2, "edge"));
  const std::string length = std::to_string(report.size());
  const std::string post = "POST /api/report HTTP/1.1\r\nHost: x\r\n";
  const std::string chunkedPost = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string pipelined = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string bigBody(2 * 1024 * 1024, 'x');

  struct Case {
    const char* Label;
    std::string Head;
    std::string Rest;  // sent after the head (after the 100 when WaitFor100)
    bool WaitFor100;
    int Status;    // the final answer's status
    bool Sees100;  // an interim 100 Continue came first
    bool Closed;   // the service closed the connection after answering
    int Answers;   // final answers on the connection
  };
  const Case cases[] = {
      {"100-continue, then the body",
       post + "Expect: 100-continue\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n",
       report, true, 200, true, true, 1},
      {"oversized Content-Length with 100-continue: 413, no 100",
       post + "Expect: 100-continue\r\nContent-Length: 99999999\r\n\r\n", "", false, 413, false,
       true, 1},
      {"oversized body sent whole: answered, not reset",
       post + "Content-Length: " + std::to_string(bigBody.size()) + "\r\n\r\n" + bigBody, "", false,
       413, false, true, 1},
      {"header over the limit: 431",
       "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "",
       false, 431, false, true, 1},
      {"garbage request line: 400, closed", "HELLO THERE\r\n\r\n" + pipelined, "", false, 400,
       false, true, 1},
      {"small trailer: read as part of the request",
       chunkedPost + chunkedWithTrailer(report, "X-Note: fine\r\n"), "", false, 200, false, false,
       1},
      {"65535-byte trailer field: refused, the process lives",
       chunkedPost + chunkedWithTrailer("{", "X: " + std::string(65535, 'a') + "\r\n"), "", false,
       431, false, true, 1},
      {"many trailer fields over the header limit: refused",
       [&] {
         std::string trailer;
         for (int i = 0; i < 2000; ++i) trailer += "X-" + std::to_string(i) + ": aaaaaaaa\r\n";
         return chunkedPost + chunkedWithTrailer(report, trailer);
       }(),
       "", false, 431, false, true, 1},
      {"chunked, identity: 400 and the pipelined request is not served",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n" + pipelined, "", false, 400, false,
       true, 1},
      {"gzip alone: 400", post + "Transfer-Encoding: gzip\r\n\r\n" + pipelined, "", false, 400,
       false, true, 1},
      {"gzip with a Content-Length: 400",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello" + pipelined, "", false,
       400, false, true, 1},
      {"chunked and a Content-Length: 400",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + pipelined, "",
       false, 400, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Exchange got = exchange(service.port(), c.Head, c.Rest, c.WaitFor100);
    bool saw100 = got.Text.rfind("HTTP/1.1 100", 0) == 0;
    EXPECT_EQ(saw100, c.Sees100) << got.Text.substr(0, 200);
    std::string final = saw100 ? got.Text.substr(got.Text.find("\r\n\r\n") + 4) : got.Text;
    ASSERT_EQ(final.rfind("HTTP/1.1 ", 0), 0u) << got.Text.substr(0, 200);
    EXPECT_EQ(std::atoi(final.c_str() + 9), c.Status) << final.substr(0, 300);
    EXPECT_EQ(got.Closed, c.Closed);
    EXPECT_EQ(countOf(final, "HTTP/1.1 "), c.Answers) << final.substr(0, 600);
    ASSERT_EQ(httpRequest(service.port(), "GET", "/api/version").Status, 200)
        << "the service no longer answers:\n"
        << service.log();
  }
}

TEST(HTTPEdgeCasesTest, NoAnswerButADownloadMayBeCached) {
  DataFolder folder;
  std::filesystem::create_directories(folder.data + "/downloads");
  writeFile(folder.data + "/downloads/checker.exe", "MZ");
  std::string password = folder.root.path() + "/password";
  writeFile(password, "correct horse battery staple\n");
  ServiceProcess service(folder.data, {"--support-password-file", password});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string signIn =
      std::string("Authorization: Basic c3VwcG9ydDpjb3JyZWN0IGhvcnNlIGJhdHRlcnkgc3RhcGxl");
  HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report",
                                   checker::writeReport(sampleReport(1, 1, "cache")));
  ASSERT_EQ(created.Status, 200);
  struct Case {
    const char* Label;
    HTTPAnswer Answer;
  } cases[] = {
      {"create (holds the update key)", created},
      {"update", httpRequest(service.port(), "PUT",
                             "/api/report/" + checker::readReportReceipt(created.Body).Value.Key,
                             checker::writeReport(sampleReport(1, 1, "cache-2")))},
      {"servers", httpRequest(service.port(), "GET", "/api/servers")},
      {"version", httpRequest(service.port(), "GET", "/api/version")},
      {"health", httpRequest(service.port(), "GET", "/healthz")},
      {"API error", httpRequest(service.port(), "GET", "/api/nothing")},
      {"support API", httpRequest(service.port(), "GET", "/support/api/incidents", "", {signIn})},
      {"metrics", httpRequest(service.port(), "GET", "/metrics", "", {signIn})},
      {"refused body",
       httpRequest(service.port(), "POST", "/api/report", std::string(2 * 1024 * 1024, 'x'))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_NE(c.Answer.Status, 0);
    EXPECT_EQ(c.Answer.Headers["cache-control"], "no-store");
  }
  HTTPAnswer download = httpRequest(service.port(), "GET", "/downloads/checker.exe");
  EXPECT_EQ(download.Status, 200);
  EXPECT_EQ(download.Headers.count("cache-control"), 0u);
}

}  // namespace
}  // namespace reportsvc::testing
