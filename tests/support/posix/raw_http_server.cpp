/*
 * Serves loopback connections one at a time on a single thread: accept, read one request, record
 * it under the mutex, run the test's script, close. A script that blocks therefore delays both
 * later connections and the destructor, unless it waits through pause(), which watches the stop
 * flag.
 */
#include "posix/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace checker::test {

namespace {

// Leaves the port zero so that the kernel picks one, which portOf() then reads back. The caller
// owns the returned descriptor.
int bindLoopback(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    throw std::runtime_error("bind or listen failed");
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads one request: the head up to the blank line, then Content-Length
// bytes of body. False when the peer goes away or stalls for 5 s.
bool readRequest(int fd, RawRequest& request) {
  std::string data;
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  char buffer[4096];
  for (;;) {
    if (headEnd == std::string::npos) {
      // Searches all data received so far, so a blank line split across two reads is still found.
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        request.Head = data.substr(0, headEnd + 2);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
        // position 4.
        std::size_t space = request.Head.find(' ');
        std::size_t space2 = request.Head.find(' ', space + 1);
        request.Method = request.Head.substr(0, space);
        request.Target = request.Head.substr(space + 1, space2 - space - 1);
        // Lowercasing a copy matches the field name in any case while Head keeps the bytes as
        // received.
        std::string lower = request.Head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a line, so "X-Content-Length" is
        // not taken. The 17 below is the length of this search text; without the field, want stays
        // 0 and the body is empty.
        std::size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos)
          want = std::strtoul(lower.c_str() + field + 17, nullptr, 10);
      }
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) {
      request.Body = data.substr(headEnd + 4, want);
      return true;
    }
    pollfd waiting{fd, POLLIN, 0};
    // The limit applies to each wait, so a slow but steady peer may take longer in total.
    if (::poll(&waiting, 1, 5000) <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that could end the test process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawConnection::pause(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping_;
}

void RawConnection::reset() {
  // Lingering with a zero timeout makes the later close send a reset and drop unsent data. Nothing
  // is sent until the script returns and serve() closes the descriptor.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

RawHTTPServer::RawHTTPServer(Script script) : script_(std::move(script)) {
  useDirectConnections();
  listener_ = bindLoopback(true);
  port_ = portOf(listener_);
  thread_ = std::thread([this] { serve(); });
}

RawHTTPServer::~RawHTTPServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string RawHTTPServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RawRequest> RawHTTPServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void RawHTTPServer::serve() {
  int index = 0;
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The index advances even when the request cannot be read, so scripts may see gaps in it.
    handle(fd, index++);
    ::close(fd);
  }
}

void RawHTTPServer::handle(int fd, int index) {
  RawRequest request;
  if (!readRequest(fd, request)) return;
  {
    // The lock is released before the script runs, so requests() can be called meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  RawConnection connection(fd, stopping_);
  script_(connection, request, index);
}

int closedPort() {
  // The socket never listens, and nothing holds the number after the close, so use it promptly.
  int fd = bindLoopback(false);
  int port = portOf(fd);
  ::close(fd);
  return port;
}

// This changes the whole process and is not undone.
void useDirectConnections() {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace checker::test
