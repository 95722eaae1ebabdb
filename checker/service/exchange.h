// One service exchange with its redirects followed, the same way on every
// platform (the platform's HTTP stack never follows them itself).
#pragma once

#include <functional>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace checker {

enum class RedirectRule {
  // Follow 301, 302, 303, 307 and 308 that name a Location; after 301-303
  // the next request is a GET without a body; at most kMaxRedirects, the
  // next redirect is an error.
  Default,
  // The report's rule: every followed redirect sends the first request again
  // (same method, same body bytes, Content-Type "application/json") to the
  // new address. No limit of its own: only the deadline ends a chain.
  ResendDocument,
};

inline constexpr int kMaxRedirects = 10;

// One request and its answer, without following redirects: the platform's
// httpExchange, or a fake in tests.
using HTTPExchange = std::function<Result<platform::HTTPResponse>(const platform::HTTPRequest&,
                                                                  platform::TimePoint)>;

// Sends request, follows the redirects its rule allows, and returns the last
// answer, all before deadline (one deadline for the whole chain). An answer
// with a redirect status but no Location ends the chain as it is. Err is set
// when no answer arrived (the HTTP stack's error), when a Location is not a
// usable address, or when the default rule's limit is passed. The request's
// address must be a usable one (see normaliseURL). Each request of the chain
// goes through exchange.
Result<platform::HTTPResponse> exchangeFollowingRedirects(
    platform::HTTPRequest request, RedirectRule rule, platform::TimePoint deadline,
    const HTTPExchange& exchange = platform::httpExchange);

}  // namespace checker
