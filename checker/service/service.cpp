#include "service/service.h"

#include <string>

#include "base/text.h"
#include "base/version.h"
#include "platform/http.h"
#include "platform/system.h"
#include "service/exchange.h"
#include "service/url.h"

namespace checker {

namespace {

// A GET of apiBase + path under the default redirect rule. Err: no answer.
// Otherwise the body as far as it arrived, and in BodyErr the read failure
// that ended it early (time limit, broken connection, short body).
Result<platform::HTTPResponse> get(const ServiceSettings& settings, const char* path) {
  std::optional<std::string> url = normaliseURL(settings.APIBase + path);
  if (!url) return {{}, Error::make("unusable service address")};
  platform::HTTPRequest request;
  request.URL = *url;
  auto deadline = platform::systemClock().now() + kListTimeout;
  return exchangeFollowingRedirects(std::move(request), RedirectRule::Default, deadline);
}

}  // namespace

Result<std::vector<ServerEntry>> loadServers(const ServiceSettings& settings) {
  Result<platform::HTTPResponse> answer = get(settings, "/api/servers");
  if (answer.Err) return {{}, answer.Err};
  // Only the first JSON value counts: whole, it is used whatever failed after
  // it; a read failure that cut it short is the reason it did not decode.
  Result<std::vector<ServerEntry>> list = readServerList(answer.Value.Body);
  if (list.Err) return {{}, answer.Value.BodyErr ? answer.Value.BodyErr : list.Err};
  return list;
}

std::string downloadLink(const ServiceSettings& settings) {
  return settings.APIBase + "/downloads/checker-" + platform::osWord() + "-" +
         platform::archWord() + platform::executableSuffix();
}

bool checkUpdate(const ServiceSettings& settings, platform::ConsoleOutput& out) {
  Result<platform::HTTPResponse> answer = get(settings, "/api/version");
  if (answer.Err) return false;
  // As for the list: a whole first value counts whatever failed after it.
  Result<VersionInfo> version = readVersionInfo(answer.Value.Body);
  if (version.Err) return false;
  if (version.Value.Version == kVersion) return false;

  const std::string rule = "  " + std::string(60, '-') + "\n";
  std::string notice = "обновление!\n";
  notice += "\n";
  notice += rule;
  notice += "  Доступна версия: v" + neutralise(version.Value.Version) + "\n";
  notice += "  Скачайте обновление:\n";
  notice += "  " + downloadLink(settings) + "\n";
  notice += rule;
  out.write(notice);
  return true;
}

}  // namespace checker
