/*
 * Sends one ICMP echo with a chosen TTL and tells who answered and how long it took. openTTLEcho
 * opens the helper's handle, and the object it returns uses that handle for its echo calls and
 * closes it when destroyed. Each echo blocks until a reply or the timeout. An error means the
 * helper itself failed; silence or a reply of another status gives an empty answer with no error.
 */
#include "platform/ttl_echo.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/windows/winsock.h"

// After winsock2.h: the ICMP helper's declarations.
#include <iphlpapi.h>

#include <icmpapi.h>

namespace checker::platform {

namespace {

// The ICMP helper does the whole exchange: the TTL goes in its IP options,
// and a router's time exceeded comes back as a reply of that status with
// the router's address.
class HelperTTLEcho : public TTLEcho {
 public:
  explicit HelperTTLEcho(HANDLE handle) : handle_(handle) {}
  ~HelperTTLEcho() override { IcmpCloseHandle(handle_); }
  HelperTTLEcho(const HelperTTLEcho&) = delete;
  HelperTTLEcho& operator=(const HelperTTLEcho&) = delete;

  Result<std::optional<TTLEchoAnswer>> echo(const IPv4Address& to, int ttl,
                                            Duration timeout) override {
    IP_OPTION_INFORMATION options{};
    options.Ttl = static_cast<UCHAR>(ttl);
    IPAddr destination;
    std::memcpy(&destination, to.Bytes.data(), 4);
    static const char kPayload[] = "quorvel";
    std::vector<std::uint8_t> buffer(sizeof(ICMP_ECHO_REPLY) + sizeof kPayload + 8 + 1500);
    // The helper takes whole milliseconds and the cast drops fractions: 2.7 ms waits 2, while 0.4
    // ms would give 0 and is raised to 1.
    const auto wait = static_cast<DWORD>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    const auto start = std::chrono::steady_clock::now();
    DWORD count = IcmpSendEcho2(handle_, nullptr, nullptr, nullptr, destination,
                                const_cast<char*>(kPayload), sizeof kPayload - 1, &options,
                                buffer.data(), static_cast<DWORD>(buffer.size()), wait);
    const auto stop = std::chrono::steady_clock::now();
    if (count == 0) {
      DWORD code = GetLastError();
      // No reply is not yet a failure: codes from IP_STATUS_BASE up are ICMP statuses and count as
      // no answer, lower ones are system errors.
      if (code == IP_REQ_TIMED_OUT || code >= IP_STATUS_BASE) return {std::nullopt, Error::none()};
      return {std::nullopt, Error::make("ICMP helper failed (error " + std::to_string(code) + ")")};
    }
    const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer.data());
    if (reply->Status != IP_SUCCESS && reply->Status != IP_TTL_EXPIRED_TRANSIT)
      return {std::nullopt, Error::none()};
    TTLEchoAnswer answer;
    std::memcpy(answer.From.Bytes.data(), &reply->Address, 4);
    // Measured around the call, because the helper's own RoundTripTime holds whole milliseconds
    // only.
    answer.RoundTrip = stop - start;
    answer.FromDestination = reply->Status == IP_SUCCESS;
    return {answer, Error::none()};
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<TTLEcho>> openTTLEcho() {
  HANDLE handle = IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE)
    return {nullptr, Error::make("ICMP helper not available (error " +
                                 std::to_string(GetLastError()) + ")")};
  return {std::make_unique<HelperTTLEcho>(handle), Error::none()};
}

}  // namespace checker::platform
