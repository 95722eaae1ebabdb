#include "platform/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <windows.h>

#include <winhttp.h>

#include "platform/time_left.h"
#include "platform/windows/wide.h"

namespace checker::platform {

namespace {

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

bool isTimeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The stack's own text for code: WinHTTP's message table, then the system's.
std::string errorText(DWORD code) {
  // Wine reports a stalled read as WSAETIMEDOUT where Windows says 12002.
  if (code == WSAETIMEDOUT) code = ERROR_WINHTTP_TIMEOUT;
  wchar_t* text = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = win::narrow(std::wstring_view(text, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = "WinHTTP error";
  return message + " (" + std::to_string(code) + ")";
}

Error lastError() {
  return Error::make(errorText(GetLastError()));
}

// WinHTTP knows only per-step timeouts, and under Wine closing a handle does
// not abort a pending call. So before every blocking step each timeout is
// cut to the time left: no step can outlast the deadline.
bool boundSteps(HINTERNET request, TimePoint deadline) {
  int left = millisecondsLeft(deadline);
  if (left == 0) return false;
  WinHttpSetTimeouts(request, left, left, left, left);
  DWORD value = static_cast<DWORD>(left);
  // WinHttpSetTimeouts does not bound the wait for the answer's headers.
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
  return true;
}

Error timeoutError() {
  return Error::make(errorText(ERROR_WINHTTP_TIMEOUT));
}

// The proxy discovery (WPAD, the PAC download) runs under the session's
// timeouts, whose defaults are far longer than any deadline of ours.
void boundSession(HINTERNET session, TimePoint deadline) {
  int left = std::max(millisecondsLeft(deadline), 1);
  WinHttpSetTimeouts(session, left, left, left, left);
}

// TLS 1.2 and 1.3 only, whatever the system's defaults. A system that does
// not know the 1.3 flag refuses the pair: it gets 1.2 alone.
void requireModernTLS(HINTERNET session) {
  DWORD both = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &both, sizeof both)) return;
  DWORD only12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &only12, sizeof only12);
}

// One asynchronous WinHTTP call at a time, and what its completion brought.
// WinHTTP's per-step timeouts could each take the whole time left; waiting
// for each completion only until the deadline makes the time limit one
// total. Giving up closes the request handle, which cancels the call; its
// callbacks may still come afterwards, so the object is shared with the
// request handle's callback and freed by whichever lets go last (the
// callback lets go at HANDLE_CLOSING, its last notification).
class AsyncCall {
 public:
  static AsyncCall* make() { return new AsyncCall(); }
  // Registers the callback of request, which then holds a reference.
  bool attach(HINTERNET request) {
    if (done_ == nullptr) return false;
    DWORD_PTR context = this->context();
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return false;
    }
    if (WinHttpSetStatusCallback(
            request, &AsyncCall::onStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return false;
    }
    ++references_;
    return true;
  }
  // The value the callback receives, given again to WinHttpSendRequest
  // (whose own context value would replace it).
  DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }
  void release() {
    if (--references_ == 0) delete this;
  }
  // Before each call: forget the last completion.
  void begin() {
    ResetEvent(done_);
    error_ = ERROR_SUCCESS;
    count_ = 0;
  }
  // Waits for the call's completion until deadline: 0 when it succeeded,
  // the call's error code, or ERROR_WINHTTP_TIMEOUT when the deadline came
  // first.
  DWORD await(TimePoint deadline) {
    int left = millisecondsLeft(deadline);
    if (left == 0 || WaitForSingleObject(done_, static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    return error_;
  }
  // Bytes available or read, as the last completion told.
  DWORD count() const { return count_; }
  // Memory WinHTTP reads from or writes into while a call is pending: it
  // lives as long as the calls can.
  std::string& requestBody() { return body_; }
  std::vector<char>& readBuffer() { return buffer_; }

 private:
  AsyncCall() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~AsyncCall() {
    if (done_ != nullptr) CloseHandle(done_);
  }

  void finish(DWORD error, DWORD count) {
    error_ = error;
    count_ = count;
    SetEvent(done_);
  }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                                DWORD length) {
    auto* call = reinterpret_cast<AsyncCall*>(context);
    if (call == nullptr) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        call->finish(ERROR_SUCCESS, 0);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        call->finish(ERROR_SUCCESS, info != nullptr ? *static_cast<DWORD*>(info) : 0);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        call->finish(ERROR_SUCCESS, length);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD error = ERROR_WINHTTP_INTERNAL_ERROR;
        if (info != nullptr) error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        call->finish(error == ERROR_SUCCESS ? ERROR_WINHTTP_INTERNAL_ERROR : error, 0);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        call->release();
        break;
      default:
        break;
    }
  }

  std::atomic<int> references_{1};
  HANDLE done_;
  std::atomic<DWORD> error_{ERROR_SUCCESS};
  std::atomic<DWORD> count_{0};
  std::string body_;
  std::vector<char> buffer_;
};

// Our reference to an AsyncCall, let go when the exchange returns (after
// the handles are closed: it is declared before them).
class AsyncCallReference {
 public:
  AsyncCallReference() : call_(AsyncCall::make()) {}
  ~AsyncCallReference() { call_->release(); }
  AsyncCallReference(const AsyncCallReference&) = delete;
  AsyncCallReference& operator=(const AsyncCallReference&) = delete;
  AsyncCall* operator->() const { return call_; }

 private:
  AsyncCall* call_;
};

std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<HTTPHeader> responseHeaders(HINTERNET request) {
  std::vector<HTTPHeader> headers;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return headers;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = win::narrow(raw);
  std::size_t start = text.find("\r\n");  // past the status line
  while (start != std::string::npos && start < text.size()) {
    start += 2;
    std::size_t end = text.find("\r\n", start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end;
    std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos || colon == 0) continue;
    headers.push_back({trimmed(std::string_view(line).substr(0, colon)),
                       trimmed(std::string_view(line).substr(colon + 1))});
  }
  return headers;
}

}  // namespace

Result<HTTPResponse> httpExchange(const HTTPRequest& request, TimePoint deadline) {
  Result<HTTPResponse> result;
  if (millisecondsLeft(deadline) == 0) {
    result.Err = timeoutError();
    return result;
  }

  std::wstring url = win::widen(request.URL);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  bool printable = std::all_of(request.URL.begin(), request.URL.end(),
                               [](char c) { return c > 0x20 && c < 0x7F; });
  if (!printable || url.empty() ||
      !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    result.Err = Error::make("unusable address: " + request.URL);
    return result;
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  // The system's proxy settings; WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY needs
  // Windows 8.1, older systems fall back to the configured default.
  AsyncCallReference call;
  HINTERNET opened =
      WinHttpOpen(L"checker", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (opened == nullptr) {
    opened = WinHttpOpen(L"checker", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  InternetHandle session(opened);
  if (!session) {
    result.Err = lastError();
    return result;
  }
  boundSession(session.get(), deadline);
  requireModernTLS(session.get());
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) {
    result.Err = lastError();
    return result;
  }
  std::wstring method = win::widen(request.Method);
  InternetHandle exchange(WinHttpOpenRequest(
      connection.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!exchange || !call->attach(exchange.get())) {
    result.Err = lastError();
    return result;
  }
  // Redirects are the caller's: every 3xx comes back as it is.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(exchange.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(exchange.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  std::wstring headers;
  for (const HTTPHeader& field : request.Headers) {
    headers += win::widen(field.Name) + L": " + win::widen(field.Value) + L"\r\n";
  }
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(exchange.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    result.Err = lastError();
    return result;
  }

  auto fail = [&](DWORD code) {
    bool late = isTimeout(code) || millisecondsLeft(deadline) == 0;
    result.Err = late ? timeoutError() : Error::make(errorText(code));
    return result;
  };
  // Each call completes through the callback; a call that fails at once
  // completes nothing.
  auto step = [&](auto&& start) -> DWORD {
    if (!boundSteps(exchange.get(), deadline)) return ERROR_WINHTTP_TIMEOUT;
    call->begin();
    if (!start()) return GetLastError();
    return call->await(deadline);
  };
  std::string& body = call->requestBody();
  body = request.Body;
  DWORD bodySize = static_cast<DWORD>(body.size());
  DWORD code = step([&] {
    return WinHttpSendRequest(exchange.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              bodySize ? body.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                              call->context()) != 0;
  });
  if (code != ERROR_SUCCESS) return fail(code);
  code = step([&] { return WinHttpReceiveResponse(exchange.get(), nullptr) != 0; });
  if (code != ERROR_SUCCESS) return fail(code);

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(GetLastError());
  }
  HTTPResponse& response = result.Value;
  response.Status = static_cast<int>(status);
  response.Headers = responseHeaders(exchange.get());

  // The body: ask how much is there, then read exactly that (WinHttpReadData
  // under Wine waits to fill the whole buffer).
  std::vector<char>& chunk = call->readBuffer();
  auto bodyError = [&](DWORD failed) {
    return isTimeout(failed) || millisecondsLeft(deadline) == 0 ? timeoutError()
                                                                : Error::make(errorText(failed));
  };
  for (;;) {
    code = step([&] { return WinHttpQueryDataAvailable(exchange.get(), nullptr) != 0; });
    if (code != ERROR_SUCCESS) {
      response.BodyErr = bodyError(code);
      break;
    }
    DWORD available = call->count();
    if (available == 0) break;
    chunk.resize(std::min<DWORD>(available, 1 << 20));
    code = step([&] {
      return WinHttpReadData(exchange.get(), chunk.data(), static_cast<DWORD>(chunk.size()),
                             nullptr) != 0;
    });
    if (code != ERROR_SUCCESS) {
      response.BodyErr = bodyError(code);
      break;
    }
    DWORD got = call->count();
    if (got == 0) break;
    std::size_t room = request.MaxBodyBytes - std::min(request.MaxBodyBytes, response.Body.size());
    if (got > room) {
      response.Body.append(chunk.data(), room);
      response.BodyErr =
          Error::make("answer body larger than " + std::to_string(request.MaxBodyBytes) + " bytes");
      break;
    }
    response.Body.append(chunk.data(), got);
  }
  return result;
}

}  // namespace checker::platform
