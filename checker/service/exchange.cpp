#include "service/exchange.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "service/url.h"

namespace checker {

namespace {

bool isFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void dropHeader(std::vector<platform::HTTPHeader>& headers, std::string_view name) {
  std::erase_if(headers, [name](const platform::HTTPHeader& field) {
    return equalsIgnoringASCIICase(field.Name, name);
  });
}

}  // namespace

Result<platform::HTTPResponse> exchangeFollowingRedirects(platform::HTTPRequest request,
                                                          RedirectRule rule,
                                                          platform::TimePoint deadline,
                                                          const HTTPExchange& exchange) {
  const platform::HTTPRequest first = request;
  int followed = 0;
  for (;;) {
    Result<platform::HTTPResponse> answer = exchange(request, deadline);
    if (answer.Err) return answer;
    const platform::HTTPResponse& response = answer.Value;
    const std::string* location = response.header("Location");
    if (!isFollowedStatus(response.Status) || location == nullptr || location->empty()) {
      return answer;
    }
    std::optional<std::string> next = resolveURL(request.URL, *location);
    if (!next) {
      return {{}, Error::make("redirect to an unusable address")};
    }
    if (rule == RedirectRule::ResendDocument) {
      request = first;
      dropHeader(request.Headers, "Content-Type");
      request.Headers.push_back({"Content-Type", "application/json"});
    } else {
      if (followed == kMaxRedirects) {
        return {{}, Error::make("stopped after " + std::to_string(kMaxRedirects) + " redirects")};
      }
      if (response.Status == 301 || response.Status == 302 || response.Status == 303) {
        request.Method = "GET";
        request.Body.clear();
        dropHeader(request.Headers, "Content-Type");
      }
    }
    ++followed;
    request.URL = std::move(*next);
  }
}

}  // namespace checker
