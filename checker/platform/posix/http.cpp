/*
 * Runs one HTTP exchange on a fresh libcurl handle. httpExchange sets the options and starts the
 * transfer; while it runs, libcurl calls onHeader for each header line and onBody for each piece
 * of the body, and both fill the same Transfer. Afterwards HeadersDone decides whether a failure
 * becomes the result's error or is reported as BodyErr beside what had arrived.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/time_left.h"

namespace checker::platform {

namespace {

// curl_global_init is not safe to race; a function-local static runs it once.
void initialiseCurlOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks gather during one transfer.
struct Transfer {
  HTTPResponse Response;
  std::size_t MaxBodyBytes = 0;
  // Status of the answer whose fields are arriving now; 0 if its status line could not be parsed.
  int LastStatus = 0;
  bool HeadersDone = false;  // the blank line after a final status's headers
  bool BodyTooLarge = false;
};

// The back also loses the line ending, so the blank line that closes a header block becomes empty.
std::string_view trimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads up to three digits after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a
// space, or with a non-digit among the three, the result is 0, which onHeader does not count as a
// final status.
int parseStatusLine(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  std::size_t i = space + 1;
  for (int digits = 0; digits < 3 && i < line.size(); ++digits, ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim 1xx answer, or a proxy's CONNECT answer,
    // came before; only the last answer's fields count.
    transfer->Response.Headers.clear();
    transfer->LastStatus = parseStatusLine(line);
    transfer->HeadersDone = false;
    // libcurl takes any count other than the full length as a failure, so ignored lines return it
    // too.
    return length;
  }
  std::string_view field = trimOWS(line);
  if (field.empty()) {
    // The blank line after an interim status such as 100 does not count, since another answer
    // follows it.
    if (transfer->LastStatus >= 200) transfer->HeadersDone = true;
    return length;
  }
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return length;
  // Only the first colon splits: "X: 1:2" gives the value "1:2".
  transfer->Response.Headers.push_back({std::string(trimOWS(field.substr(0, colon))),
                                        std::string(trimOWS(field.substr(colon + 1)))});
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string& body = transfer->Response.Body;
  // Cannot wrap, because the body never grows past MaxBodyBytes. With a limit of 10 and 8 bytes
  // held, a piece of 5 adds 2 and fails the transfer; a body of exactly 10 passes.
  std::size_t room = transfer->MaxBodyBytes - body.size();
  if (length > room) {
    body.append(data, room);
    transfer->BodyTooLarge = true;
    return 0;  // a short count makes libcurl fail the transfer
  }
  body.append(data, length);
  return length;
}

std::string errorText(CURLcode code, const char* detail) {
  // libcurl may leave the error buffer empty; the general text for the code then stands in.
  if (detail != nullptr && detail[0] != '\0') return detail;
  return curl_easy_strerror(code);
}

bool hasHeader(const std::vector<HTTPHeader>& headers, std::string_view name) {
  HTTPResponse probe;
  probe.Headers = headers;
  return probe.header(name) != nullptr;
}

}  // namespace

Result<HTTPResponse> httpExchange(const HTTPRequest& request, TimePoint deadline) {
  Result<HTTPResponse> result;
  int left = millisecondsLeft(deadline);
  // Must return here: libcurl reads a timeout of 0 as no limit at all.
  if (left == 0) {
    result.Err = Error::make(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    return result;
  }

  initialiseCurlOnce();
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    result.Err = Error::make(curl_easy_strerror(CURLE_FAILED_INIT));
    return result;
  }
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.MaxBodyBytes = request.MaxBodyBytes;
  char detail[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      // Once the list has an entry, appending returns the same head. Without the release above,
      // reset would free the very list it is given.
      headers.reset(grown);
    }
  };
  for (const HTTPHeader& field : request.Headers) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    addHeader(field.Value.empty() ? field.Name + ";" : field.Name + ": " + field.Value);
  }
  addHeader("Expect:");  // "Name:" alone removes a field libcurl would add
  // A POST or PUT with an empty body still counts as sending one, with length 0.
  bool sendsBody = request.Method != "GET" || !request.Body.empty();
  // libcurl would otherwise label the body as form data by itself.
  if (sendsBody && !hasHeader(request.Headers, "Content-Type")) addHeader("Content-Type:");

  curl_easy_setopt(handle, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would not suit calls from several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // One limit for the whole transfer, from name lookup to the last byte of the body.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (!sendsBody) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.Body.size()));
    // libcurl keeps only this pointer, so the body must stay in place until the transfer ends. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method != "POST") {
      // Setting the body made this a POST; for PUT, or a GET with a body, only the method word is
      // replaced.
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
  }

  CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  if (code != CURLE_OK && !transfer.HeadersDone) {
    result.Err = Error::make(errorText(code, detail));
    return result;
  }
  result.Value = std::move(transfer.Response);
  result.Value.Status = static_cast<int>(status);
  // Tested before code, because the short count from onBody also makes code an error, whose
  // general text would hide the real reason.
  if (transfer.BodyTooLarge) {
    result.Value.BodyErr =
        Error::make("answer body larger than " + std::to_string(request.MaxBodyBytes) + " bytes");
  } else if (code != CURLE_OK) {
    result.Value.BodyErr = Error::make(errorText(code, detail));
  }
  return result;
}

}  // namespace checker::platform
