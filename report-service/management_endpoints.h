// Where each game host's responder takes return-trace requests: a JSON file
// beside the server list (--management-endpoints), reloaded whenever the
// server list is. Each entry names the game host as the list does, the
// responder's management address and port, and the file of its management
// key (32 bytes, readable by its owner only):
//   [{"host": "game-1.example.net", "management": "203.0.113.10:7301",
//     "key_file": "game-1.management.key"}]
// A key file named without a folder is looked up beside the endpoints file.
// A file that does not read keeps the last good endpoints in service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace reportsvc {

struct ManagementEndpoint {
  std::string Host;     // as the server list names it
  std::string Address;  // numeric IPv4 or IPv6
  std::uint16_t Port = 0;
  std::string Key;  // the management key, 32 bytes
  ManagementEndpoint() = default;
  ManagementEndpoint(const ManagementEndpoint&) = default;
  ManagementEndpoint& operator=(const ManagementEndpoint&) = default;
  ~ManagementEndpoint();  // overwrites the key
};

class ManagementEndpoints {
 public:
  ManagementEndpoints() = default;
  explicit ManagementEndpoints(std::vector<ManagementEndpoint> entries)
      : entries_(std::move(entries)) {}
  // The entry of a target's host (names compare without case and a trailing
  // dot); null when it has none.
  const ManagementEndpoint* find(std::string_view host) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<ManagementEndpoint> entries_;
};

// A management key file: a regular file of the service's user (or root),
// not readable or writable by group or others (systemd's credentials
// directory, given as credentials, excepted), 32 bytes with at most one
// line break after them.
checker::Result<std::string> readManagementKeyFile(const std::string& path,
                                                   const std::string& credentials);

// Reads the file's text; key files named without a folder are read from
// folder. Errors name the entry and what is wrong.
checker::Result<ManagementEndpoints> readManagementEndpoints(std::string_view text,
                                                             const std::string& folder,
                                                             const std::string& credentials);

class ManagementEndpointsFile {
 public:
  using Log = std::function<void(const std::string&)>;
  // credentials: $CREDENTIALS_DIRECTORY, empty when unset.
  ManagementEndpointsFile(std::string path, std::string credentials, Log log);

  // Reads the file again when it or one of its key files changed since the
  // last look, or always when force is set. An error when it does not read
  // (the last good endpoints stay in service).
  checker::Error reload(bool force);

  // The endpoints in service; never null (none until a good file was read).
  std::shared_ptr<const ManagementEndpoints> current() const;

 private:
  std::string stampOf() const;

  std::string path_;
  std::string credentials_;
  Log log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const ManagementEndpoints> current_;
  std::vector<std::string> keyFiles_;  // of the last read, for the stamp
  std::string stamp_;
};

}  // namespace reportsvc
