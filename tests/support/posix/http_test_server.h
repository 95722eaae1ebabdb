// An HTTP(S) server on loopback for the service tests, built on cpp-httplib:
// routes answer as the test says, and every request is recorded as it
// arrived.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace checker::test {

struct RecordedRequest {
  std::string Method;
  std::string Target;  // the request target as sent, escapes kept
  std::string Body;
  httplib::Headers Headers;

  // Every value of the header field name (case-insensitive), in order.
  std::vector<std::string> values(const std::string& name) const;
};

class HTTPTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP; with a certificate and key file, HTTPS.
  HTTPTestServer();
  HTTPTestServer(const std::string& certificateFile, const std::string& keyFile);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  // Routes: method and a regular expression over the decoded path. Add them
  // before start().
  void on(const std::string& method, const std::string& pattern, Handler handler);
  // Binds 127.0.0.1 on a free port and serves until destroyed.
  void start();

  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string base() const;
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;

 private:
  void record(const httplib::Request& request);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// Answers a redirect with status and Location location.
void redirect(httplib::Response& response, int status, const std::string& location);

}  // namespace checker::test
