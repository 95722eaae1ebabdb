// HTTP(S) exchanges: one request, one answer, one total deadline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "platform/clock.h"

namespace checker::platform {

struct HTTPHeader {
  std::string Name;
  std::string Value;
};

// The bytes of an answer's body kept at most, unless a request asks for less.
inline constexpr std::size_t kHTTPBodyLimit = 4 * 1024 * 1024;

struct HTTPRequest {
  // "GET", "POST" or "PUT", sent as written.
  std::string Method = "GET";
  // An absolute http:// or https:// address of printable ASCII only (callers
  // percent-encode everything else). Any other scheme is an error.
  std::string URL;
  // Sent as given, in order. A backend adds what the protocol needs (Host,
  // Content-Length, connection management) and may add its stack's generic
  // Accept or User-Agent fields, but no Content-Type of its own and no
  // "Expect: 100-continue".
  std::vector<HTTPHeader> Headers;
  // Sent with its length as Content-Length for every method but a GET with
  // an empty body.
  std::string Body;
  // The body read fails once the answer's body grows past this many bytes.
  std::size_t MaxBodyBytes = kHTTPBodyLimit;
};

struct HTTPResponse {
  // The final status code (never a 1xx interim one).
  int Status = 0;
  // The answer's header fields in arrival order, values without surrounding
  // white space.
  std::vector<HTTPHeader> Headers;
  // The body as read; when BodyErr is set, the bytes read before the failure.
  std::string Body;
  // Set when reading the body failed part-way: the connection broke, the
  // deadline passed, or the body grew past MaxBodyBytes (Body then holds the
  // first MaxBodyBytes bytes).
  Error BodyErr;

  // The value of the first header field named name (ASCII case-insensitive),
  // or nullptr.
  const std::string* header(std::string_view name) const {
    for (const HTTPHeader& field : Headers) {
      if (equalsIgnoringASCIICase(field.Name, name)) return &field.Value;
    }
    return nullptr;
  }
};

// Sends request and reads its whole answer, all before deadline: name lookup,
// connection, TLS handshake (certificates verified by the system's defaults),
// sending, the answer's headers and its body. Proxies are the system's
// defaults. Redirects are never followed: a 3xx answer is returned as it is,
// Location among its headers. Each call uses a fresh connection and keeps
// nothing afterwards; every connection and handle is closed before it
// returns.
//
// Err is set when no answer arrived: a bad address, no name, no connection,
// a TLS failure, a failure to send, a broken or malformed answer before the
// end of its headers, or the deadline passing first (a deadline already
// passed fails at once, sending nothing). Its text is the HTTP stack's own.
// Once the headers have arrived, the answer is returned and a failure of the
// body read is reported in Value.BodyErr instead. Safe to call from any
// thread.
Result<HTTPResponse> httpExchange(const HTTPRequest& request, TimePoint deadline);

}  // namespace checker::platform
