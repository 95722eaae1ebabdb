#include "service.h"

#include <string>

#include "platform/http.h"
#include "platform/system.h"
#include "service_exchange.h"
#include "service_url.h"
#include "text.h"
#include "version.h"

namespace checker {

namespace {

// A GET of apiBase + path under the default redirect rule; an error unless
// the whole answer arrived.
Result<std::string> getBody(const ServiceSettings& settings, const char* path) {
  std::optional<std::string> url = normaliseURL(settings.APIBase + path);
  if (!url) return {{}, Error::make("unusable service address")};
  platform::HTTPRequest request;
  request.URL = *url;
  auto deadline = platform::systemClock().now() + kListTimeout;
  Result<platform::HTTPResponse> answer =
      exchangeFollowingRedirects(std::move(request), RedirectRule::Default, deadline);
  if (answer.Err) return {{}, answer.Err};
  // A body cut off by the time limit or a broken connection is no answer:
  // the limit covers reading the body.
  if (answer.Value.BodyErr) return {{}, answer.Value.BodyErr};
  return {std::move(answer.Value.Body), Error::none()};
}

}  // namespace

Result<std::vector<ServerEntry>> loadServers(const ServiceSettings& settings) {
  Result<std::string> body = getBody(settings, "/api/servers");
  if (body.Err) return {{}, body.Err};
  Result<std::vector<ServerEntry>> list = readServerList(body.Value);
  if (list.Err) return {{}, list.Err};
  return list;
}

std::string downloadLink(const ServiceSettings& settings) {
  return settings.APIBase + "/downloads/checker-" + platform::osWord() + "-" +
         platform::archWord() + platform::executableSuffix();
}

bool checkUpdate(const ServiceSettings& settings, platform::ConsoleOutput& out) {
  Result<std::string> body = getBody(settings, "/api/version");
  if (body.Err) return false;
  Result<VersionInfo> version = readVersionInfo(body.Value);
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
