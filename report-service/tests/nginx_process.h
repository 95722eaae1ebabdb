// nginx as a load balancer in front of service instances, for a test: its
// own configuration, logs and temporary files in a temporary folder, one
// process (no master and workers) that is a child of the test, listening on
// loopback only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace reportsvc::testing {

class NginxProcess {
 public:
  // Starts nginx in folder (which must exist) with an upstream of the
  // given loopback ports. Every answer carries X-Upstream: the instances
  // nginx tried ($upstream_addr). Check started() before use.
  NginxProcess(const std::string& folder, const std::vector<std::uint16_t>& upstreamPorts);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The configuration and what nginx logged, for failure messages.
  std::string log() const;

 private:
  bool startOn(std::uint16_t port, const std::vector<std::uint16_t>& upstreamPorts);
  void stop();

  std::string folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace reportsvc::testing
