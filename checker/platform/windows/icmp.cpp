#include "platform/icmp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/socket_backend.h"
#include "platform/time_left.h"
#include "platform/windows/winsock.h"

// After winsock2.h: the ICMP helper's declarations.
#include <iphlpapi.h>

#include <icmpapi.h>

namespace checker::platform {

using win::socketError;
using win::UniqueSocket;
using win::waitReady;

namespace {

constexpr std::size_t kEchoHeader = 8;

// The system ICMP helper (IcmpSendEcho2), which needs no administrator
// rights. It makes the whole echo exchange itself and picks identifier and
// sequence number on its own: send hands it the payload and waits for the
// reply; receive gives that reply back as an ICMP echo reply carrying the
// claimed identifier, so the caller matches it as it would a socket's.
class HelperEndpoint : public ICMPEndpoint {
 public:
  explicit HelperEndpoint(HANDLE handle) : handle_(handle) {}
  ~HelperEndpoint() override { IcmpCloseHandle(handle_); }
  HelperEndpoint(const HelperEndpoint&) = delete;
  HelperEndpoint& operator=(const HelperEndpoint&) = delete;

  bool datagram() const override { return true; }
  Claim claimIdentifier(std::uint16_t identifier) override {
    identifier_ = identifier;
    return Claim::Done;
  }
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }

  Error send(std::span<const std::uint8_t> message, const IPv4Address& to) override {
    reply_.clear();
    if (message.size() < kEchoHeader || message[0] != 8) {
      return Error::make("the ICMP helper sends echo requests only");
    }
    DWORD wait = millisecondsLeft(deadline_);
    if (wait == 0) return Error::make("timeout");
    std::uint16_t sequence = static_cast<std::uint16_t>(message[6] << 8 | message[7]);
    std::vector<std::uint8_t> payload(message.begin() + kEchoHeader, message.end());
    IPAddr destination;
    std::memcpy(&destination, to.Bytes.data(), 4);
    // Room for the reply structure, the echoed payload and an ICMP error's
    // own data, as the helper's documentation asks.
    std::vector<std::uint8_t> buffer(sizeof(ICMP_ECHO_REPLY) + payload.size() + 8 + 1500);
    DWORD count =
        IcmpSendEcho2(handle_, nullptr, nullptr, nullptr, destination,
                      payload.empty() ? nullptr : payload.data(), static_cast<WORD>(payload.size()),
                      nullptr, buffer.data(), static_cast<DWORD>(buffer.size()), wait);
    if (count == 0) {
      DWORD code = GetLastError();
      // No reply in time, or an ICMP error instead of one: nothing to
      // receive, and reading waits out the deadline as it would on a socket
      // (the error message itself is not an echo reply and is skipped).
      if (code == IP_REQ_TIMED_OUT || code >= IP_STATUS_BASE) return Error::none();
      return Error::make("ICMP helper failed (error " + std::to_string(code) + ")");
    }
    const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer.data());
    if (reply->Status != IP_SUCCESS) return Error::none();
    std::size_t dataSize = reply->DataSize;
    const auto* data = static_cast<const std::uint8_t*>(reply->Data);
    if (data == nullptr || data < buffer.data() ||
        data + dataSize > buffer.data() + buffer.size()) {
      dataSize = 0;
    }
    reply_.assign(kEchoHeader, 0);
    reply_[4] = static_cast<std::uint8_t>(identifier_ >> 8);
    reply_[5] = static_cast<std::uint8_t>(identifier_ & 0xFF);
    reply_[6] = static_cast<std::uint8_t>(sequence >> 8);
    reply_[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    if (dataSize > 0) reply_.insert(reply_.end(), data, data + dataSize);
    std::memcpy(replyFrom_.Bytes.data(), &reply->Address, 4);
    return Error::none();
  }

  Result<std::size_t> receive(std::span<std::uint8_t> buffer, IPv4Address& from) override {
    if (reply_.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(millisecondsLeft(deadline_)));
      return {0, Error::make("timeout")};
    }
    std::size_t count = std::min(reply_.size(), buffer.size());
    std::copy_n(reply_.begin(), count, buffer.begin());
    from = replyFrom_;
    reply_.clear();
    return {count, Error::none()};
  }

 private:
  HANDLE handle_;
  std::uint16_t identifier_ = 0;
  TimePoint deadline_ = TimePoint::min();
  std::vector<std::uint8_t> reply_;
  IPv4Address replyFrom_;
};

// A raw ICMP socket (administrators only on Windows). Received packets carry
// the IP header, which is cut off.
class RawEndpoint : public ICMPEndpoint {
 public:
  explicit RawEndpoint(std::unique_ptr<UniqueSocket> s) : s_(std::move(s)) {}
  bool datagram() const override { return false; }
  Claim claimIdentifier(std::uint16_t) override { return Claim::Done; }
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }

  Error send(std::span<const std::uint8_t> message, const IPv4Address& to) override {
    sockaddr_in sa = backend::toSockaddrIn<sockaddr_in>(AF_INET, to, 0);
    for (;;) {
      if (Error e = waitReady(s_->get(), true, deadline_)) return e;
      int n = sendto(s_->get(), reinterpret_cast<const char*>(message.data()),
                     static_cast<int>(message.size()), 0, reinterpret_cast<const sockaddr*>(&sa),
                     sizeof sa);
      if (n >= 0) return Error::none();
      int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return socketError("sendto", code);
    }
  }

  Result<std::size_t> receive(std::span<std::uint8_t> buffer, IPv4Address& from) override {
    for (;;) {
      if (Error e = waitReady(s_->get(), false, deadline_)) return {0, e};
      sockaddr_in sa{};
      int length = sizeof sa;
      int n =
          recvfrom(s_->get(), reinterpret_cast<char*>(packet_.data()),
                   static_cast<int>(packet_.size()), 0, reinterpret_cast<sockaddr*>(&sa), &length);
      if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) continue;
        if (code != WSAEMSGSIZE) return {0, socketError("recvfrom", code)};
        n = static_cast<int>(packet_.size());
      }
      from = backend::fromSockaddrIn(sa);
      auto packet = std::span<const std::uint8_t>(packet_).first(static_cast<std::size_t>(n));
      return {backend::copyICMPMessage(packet, true, buffer), Error::none()};
    }
  }

 private:
  std::unique_ptr<UniqueSocket> s_;
  TimePoint deadline_ = TimePoint::min();
  std::array<std::uint8_t, 65536> packet_{};
};

}  // namespace

Result<std::unique_ptr<ICMPEndpoint>> openICMPDatagram() {
  HANDLE handle = IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) {
    return {nullptr, Error::make("ICMP helper not available (error " +
                                 std::to_string(GetLastError()) + ")")};
  }
  return {std::make_unique<HelperEndpoint>(handle), Error::none()};
}

Result<std::unique_ptr<ICMPEndpoint>> openICMPRaw() {
  auto s = std::make_unique<UniqueSocket>();
  if (Error e = s->open(SOCK_RAW, IPPROTO_ICMP)) return {nullptr, e};
  sockaddr_in any = backend::toSockaddrIn<sockaddr_in>(AF_INET, IPv4Address{}, 0);
  if (bind(s->get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return {nullptr, socketError("bind", WSAGetLastError())};
  }
  return {std::make_unique<RawEndpoint>(std::move(s)), Error::none()};
}

}  // namespace checker::platform
