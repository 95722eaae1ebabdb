// ICMP endpoints for IPv4 echo exchanges. The messages themselves (encoding,
// checksum, decoding, matching of replies) are the caller's business; an
// endpoint only moves whole ICMP messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace checker::platform {

class ICMPEndpoint {
 public:
  virtual ~ICMPEndpoint() = default;

  // True for the kind that needs no special rights (a datagram ICMP socket
  // on Linux, the system ICMP helper on Windows); false for a raw socket.
  virtual bool datagram() const = 0;

  enum class Claim {
    Done,    // echo requests sent from now on carry identifier on the wire
    Taken,   // another endpoint holds identifier: draw another one
    Failed,  // the endpoint cannot be used
  };
  // Claims identifier for this endpoint's echo requests. Call once, before
  // send. Where the system writes the identifier itself (a datagram socket
  // takes it from its local port), the endpoint is bound to it so that the
  // wire and the replies carry the one the caller drew. A backend whose
  // system picks an identifier that cannot be chosen hands replies to
  // receive with the claimed identifier written back in.
  virtual Claim claimIdentifier(std::uint16_t identifier) = 0;

  // Sets the point in time after which send and receive fail. Until it is
  // set they fail at once rather than block without a limit.
  virtual void setDeadline(TimePoint deadline) = 0;

  // Sends one encoded ICMP message (header and checksum included) to. Each
  // kind uses its own address form. A backend that exchanges whole echoes
  // may wait for the reply here, up to the deadline, and keep it for
  // receive.
  virtual Error send(std::span<const std::uint8_t> message, const IPv4Address& to) = 0;

  // Reads one ICMP message into buffer, without the IP header in front of
  // it; returns its length (cut to the buffer) and its sender in from. Any
  // ICMP message may arrive, not only replies to us. An error when the read
  // fails or the deadline passes first.
  virtual Result<std::size_t> receive(std::span<std::uint8_t> buffer, IPv4Address& from) = 0;
};

// A datagram ICMP endpoint for IPv4, not yet bound (claimIdentifier binds it
// to any local IPv4 address). An error where the system does not allow it
// (on Linux: the process's group is outside net.ipv4.ping_group_range).
Result<std::unique_ptr<ICMPEndpoint>> openICMPDatagram();

// A raw ICMP endpoint for IPv4 bound to any local IPv4 address. An error
// without the rights for it.
Result<std::unique_ptr<ICMPEndpoint>> openICMPRaw();

}  // namespace checker::platform
