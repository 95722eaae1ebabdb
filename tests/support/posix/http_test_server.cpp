/*
 * Runs an HTTP or HTTPS server on a loopback port and records each request that reaches a
 * registered handler. Register handlers with on, then call start; base has a usable port only
 * after that. Handlers run on the server's threads, so mutex_ guards the recorded list.
 */
#include "posix/http_test_server.h"

#include <chrono>

#include "posix/raw_http_server.h"

namespace checker::test {

// A header sent twice gives two values, an absent one an empty list.
std::vector<std::string> RecordedRequest::values(const std::string& name) const {
  std::vector<std::string> out;
  auto range = Headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

HTTPTestServer::HTTPTestServer() : server_(std::make_unique<httplib::Server>()) {
  useDirectConnections();
}

HTTPTestServer::HTTPTestServer(const std::string& certificateFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str())),
      tls_(true) {
  useDirectConnections();
}

HTTPTestServer::~HTTPTestServer() {
  // stop makes the listening call return; without it the join would wait forever. The thread is
  // not joinable if start was never called.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HTTPTestServer::on(const std::string& method, const std::string& pattern, Handler handler) {
  // Holds its own copy of handler, as the route outlives this call, and records first, so a
  // request is listed even if its handler throws.
  auto wrapped = [this, handler](const httplib::Request& request, httplib::Response& response) {
    record(request);
    handler(request, response);
  };
  if (method == "GET") {
    server_->Get(pattern, wrapped);
  } else if (method == "POST") {
    server_->Post(pattern, wrapped);
  } else if (method == "PUT") {
    server_->Put(pattern, wrapped);
  } else if (method == "DELETE") {
    server_->Delete(pattern, wrapped);
  }
}

void HTTPTestServer::start() {
  // Binding before the thread starts means port_ is set before any request arrives.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string HTTPTestServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HTTPTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers can walk it while handlers append.
  return requests_;
}

void HTTPTestServer::record(const httplib::Request& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // target, unlike path, keeps the query string.
  requests_.push_back({request.method, request.target, request.body, request.headers});
}

void redirect(httplib::Response& response, int status, const std::string& location) {
  response.status = status;
  response.set_header("Location", location);
}

}  // namespace checker::test
