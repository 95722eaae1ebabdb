#include "nginx_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "service_process.h"

namespace reportsvc::testing {
namespace {

const char kNginx[] = "/usr/sbin/nginx";

// A loopback port nobody listens on now. nginx binds it a moment later; a
// clash shows as a failed start, and the caller tries another port.
std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string configuration(const std::string& folder, std::uint16_t port,
                          const std::vector<std::uint16_t>& upstreamPorts) {
  std::string servers;
  // One failed connect takes an instance out for a second; nginx then tries
  // it again, so a restarted instance is back in service within seconds.
  for (std::uint16_t upstream : upstreamPorts)
    servers +=
        "    server 127.0.0.1:" + std::to_string(upstream) + " max_fails=1 fail_timeout=1s;\n";
  return "daemon off;\n"
         "master_process off;\n"
         "error_log " +
         folder +
         "/error.log warn;\n"
         "pid " +
         folder +
         "/nginx.pid;\n"
         "events { worker_connections 512; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " +
         folder +
         "/client_body;\n"
         "  proxy_temp_path " +
         folder +
         "/proxy;\n"
         "  fastcgi_temp_path " +
         folder +
         "/fastcgi;\n"
         "  uwsgi_temp_path " +
         folder +
         "/uwsgi;\n"
         "  scgi_temp_path " +
         folder +
         "/scgi;\n"
         "  client_max_body_size 1m;\n"
         "  client_body_buffer_size 1m;\n"
         "  upstream reports {\n" +
         servers +
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n"
         "    location / {\n"
         "      proxy_pass http://reports;\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n"
         "      proxy_set_header X-Forwarded-For $remote_addr;\n"
         // Another instance gets the request only when this one could not
         // be reached, broke off, or did not answer in time. A create (POST)
         // that was sent is never sent again: the first instance may have
         // stored it, and a second copy would be a report nobody holds the
         // key of. An update (PUT) replaces the whole document, so sending it
         // again is harmless. The read timeout is far above the service's own
         // bounds (5 s of work, 5 s per statement), so it fires only for an
         // instance that is gone, never for a slow one that might still write.
         "      proxy_next_upstream error timeout;\n"
         "      proxy_next_upstream_tries 2;\n"
         "      proxy_connect_timeout 2s;\n"
         "      proxy_read_timeout 30s;\n"
         "      add_header X-Upstream $upstream_addr always;\n"
         "    }\n"
         "  }\n"
         "}\n";
}

}  // namespace

NginxProcess::NginxProcess(const std::string& folder,
                           const std::vector<std::uint16_t>& upstreamPorts)
    : folder_(folder) {
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    std::uint16_t port = freePort();
    if (port != 0 && startOn(port, upstreamPorts)) port_ = port;
  }
}

NginxProcess::~NginxProcess() {
  stop();
}

void NginxProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool NginxProcess::startOn(std::uint16_t port, const std::vector<std::uint16_t>& upstreamPorts) {
  const std::string conf = folder_ + "/nginx.conf";
  writeFile(conf, configuration(folder_, port, upstreamPorts));
  std::vector<std::string> args = {kNginx, "-p", folder_, "-c", conf, "-e", folder_ + "/error.log"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out = folder_ + "/stderr.log";
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Listening when a connection is accepted; a bound that only catches a
  // failed start.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

std::string NginxProcess::log() const {
  return readFile(folder_ + "/nginx.conf") + readFile(folder_ + "/stderr.log") +
         readFile(folder_ + "/error.log");
}

}  // namespace reportsvc::testing
