// A bare HTTP server on loopback for faults that need raw bytes: cut or slow
// bodies, broken headers, garbage redirect targets, resets. It reads each
// request (head and Content-Length body), records it, and hands the
// connection to the test's script, which writes what it likes; the
// connection is closed when the script returns. One connection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace checker::test {

struct RawRequest {
  std::string Method;
  std::string Target;
  std::string Head;  // request line and header fields as received
  std::string Body;
};

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Writes all of bytes; false when the peer is gone.
  bool send(std::string_view bytes);
  // Waits about d, less when the server is being stopped; false then.
  bool pause(std::chrono::milliseconds d);
  // Ends the connection with a reset instead of an orderly close.
  void reset();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class RawHTTPServer {
 public:
  // index counts the connections from 0.
  using Script = std::function<void(RawConnection&, const RawRequest&, int index)>;

  explicit RawHTTPServer(Script script);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "") const;
  int port() const { return port_; }
  std::vector<RawRequest> requests() const;

 private:
  void serve();
  void handle(int fd, int index);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

// A loopback port on which nothing listens (connections are refused).
int closedPort();

// Clears the proxy settings of the environment, so that the HTTP stack talks
// to the loopback servers directly. Both servers call it when made.
void useDirectConnections();

}  // namespace checker::test
