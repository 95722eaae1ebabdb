#include <optional>
#include <string>

#include "base/ip_address.h"
#include "base/text.h"
#include "platform/http.h"
#include "service/exchange.h"
#include "service/service.h"
#include "service/url.h"

namespace checker {

namespace {

// The address one echo service gave, if it gave a usable one.
std::optional<std::string> askEchoService(const std::string& address) {
  std::optional<std::string> url = normaliseURL(address);
  if (!url) return std::nullopt;
  platform::HTTPRequest request;
  request.URL = *url;
  request.MaxBodyBytes = kEchoBodyLimit;
  auto deadline = platform::systemClock().now() + kEchoTimeout;
  Result<platform::HTTPResponse> answer =
      exchangeFollowingRedirects(std::move(request), RedirectRule::Default, deadline);
  if (answer.Err) return std::nullopt;
  // A cut body can still read as another address; an overlong one is no
  // address at all. The status code is not looked at.
  if (answer.Value.BodyErr) return std::nullopt;
  std::string_view text = trimUnicodeSpace(answer.Value.Body);
  if (!parseIPAddress(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string getExternalIP(const ServiceSettings& settings) {
  for (const std::string& service : settings.EchoURLs) {
    if (std::optional<std::string> address = askEchoService(service)) return *address;
  }
  return kUnknownAddress;
}

}  // namespace checker
