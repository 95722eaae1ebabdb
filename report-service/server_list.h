// The server list served at GET /api/servers: DATA/servers.json, reloaded
// when the file changes or on request (SIGHUP). A file that does not pass
// checkServerList (the log says its line and what is wrong) keeps the last
// good list in service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace reportsvc {

class ServerListFile {
 public:
  using Log = std::function<void(const std::string&)>;
  ServerListFile(std::string path, Log log);

  // Reloads when the file's modification time, size or inode changed since
  // the last look, or always when force is set.
  void reload(bool force);

  // The body to serve: the file's bytes as last read and accepted ("[]"
  // until a good file was read).
  std::shared_ptr<const std::string> body() const;

 private:
  std::string path_;
  Log log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> body_;
  std::string stamp_;  // what the file looked like at the last look
};

}  // namespace reportsvc
