#include "server_list.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "formats/records.h"
#include "server_list_check.h"

namespace reportsvc {

ServerListFile::ServerListFile(std::string path, Log log)
    : path_(std::move(path)), log_(std::move(log)), body_(std::make_shared<std::string>("[]")) {}

void ServerListFile::reload(bool force) {
  struct stat info {};
  std::string stamp;
  if (stat(path_.c_str(), &info) == 0) {
    stamp = std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
  }
  {
    std::lock_guard lock(mutex_);
    if (!force && stamp == stamp_) return;
    stamp_ = stamp;
  }
  if (stamp.empty()) {
    log_("server list " + path_ + " is missing; keeping the last good list");
    return;
  }
  std::ifstream file(path_, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (!file) {
    log_("server list " + path_ + " cannot be read; keeping the last good list");
    return;
  }
  std::string text = bytes.str();
  if (auto wrong = checkServerList(text)) {
    log_("server list " + path_ + " is malformed: " + wrong.text() +
         "; keeping the last good list");
    return;
  }
  auto list = checker::readServerList(text);
  if (list.Err) {
    log_("server list " + path_ + " is malformed (" + list.Err.text() +
         "); keeping the last good list");
    return;
  }
  // A quality measurement the checker would not run (out of its bounds, or
  // not an object of two integers) is the provider's mistake: say so now
  // rather than have the players' checkers skip it silently.
  for (std::size_t i = 0; i < list.Value.size(); ++i) {
    if (list.Value[i].Quality.State != checker::QualityAsk::Given::Invalid) continue;
    log_("server list " + path_ + " is malformed (entry " + std::to_string(i + 1) +
         ": quality must be {\"seconds\": " + std::to_string(checker::kQualityMinSeconds) + ".." +
         std::to_string(checker::kQualityMaxSeconds) +
         ", \"interval_ms\": " + std::to_string(checker::kQualityMinIntervalMs) + ".." +
         std::to_string(checker::kQualityMaxIntervalMs) + "}); keeping the last good list");
    return;
  }
  // Only the first JSON value is read by the checker; serve just the file,
  // which is that value and white space once it read cleanly.
  auto body = std::make_shared<const std::string>(std::move(text));
  {
    std::lock_guard lock(mutex_);
    body_ = body;
  }
  log_("server list loaded from " + path_ + ": " + std::to_string(list.Value.size()) + " servers");
}

std::shared_ptr<const std::string> ServerListFile::body() const {
  std::lock_guard lock(mutex_);
  return body_;
}

}  // namespace reportsvc
