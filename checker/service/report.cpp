#include <string>

#include "platform/http.h"
#include "service/exchange.h"
#include "service/service.h"
#include "service/url.h"

namespace checker {

namespace {

platform::HTTPRequest documentRequest(const char* method, std::string url, std::string body) {
  platform::HTTPRequest request;
  request.Method = method;
  request.URL = std::move(url);
  request.Headers.push_back({"Content-Type", "application/json"});
  request.Body = std::move(body);
  return request;
}

}  // namespace

Result<ReportReceipt> sendReport(const ServiceSettings& settings, const Report& report) {
  std::optional<std::string> url = normaliseURL(settings.APIBase + "/api/report");
  if (!url) return {{}, Error::make("unusable service address")};
  auto deadline = platform::systemClock().now() + kReportTimeout;
  Result<platform::HTTPResponse> answer = exchangeFollowingRedirects(
      documentRequest("POST", *url, writeReport(report)), RedirectRule::ResendDocument, deadline);
  if (answer.Err) return {{}, answer.Err};
  if (answer.Value.Status != 200) {
    return {{}, Error::make("статус " + std::to_string(answer.Value.Status))};
  }
  // A receipt that does not read, or was cut off, still gives the members
  // read before the failure.
  return {readReportReceipt(answer.Value.Body).Value, Error::none()};
}

void updateReport(const ServiceSettings& settings, const std::string& key, const Report& report) {
  // The key is one path segment; "." and ".." would name another resource.
  if (key == "." || key == "..") return;
  std::optional<std::string> url =
      normaliseURL(settings.APIBase + "/api/report/" + encodePathSegment(key));
  if (!url) return;
  platform::HTTPRequest request = documentRequest("PUT", *url, writeReport(report));
  // The answer's body is never looked at: stop reading it at the first byte.
  request.MaxBodyBytes = 0;
  auto deadline = platform::systemClock().now() + kReportTimeout;
  // Whether any request of the chain got an answer (a redirect counts).
  bool answered = false;
  HTTPExchange exchange = [&answered](const platform::HTTPRequest& next,
                                      platform::TimePoint until) {
    Result<platform::HTTPResponse> answer = platform::httpExchange(next, until);
    if (!answer.Err) answered = true;
    return answer;
  };
  // The PUT carries the whole document, so sending it twice stores what
  // once does: when no answer at all came back (no connection, or one the
  // service dropped before answering), it goes once more, unchanged, in what
  // is left of the same 10 s. Once the service has answered anything, it has
  // heard us, and nothing is sent again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<platform::HTTPResponse> answer =
        exchangeFollowingRedirects(request, RedirectRule::ResendDocument, deadline, exchange);
    if (!answer.Err || answered || platform::systemClock().now() >= deadline) return;
  }
}

}  // namespace checker
