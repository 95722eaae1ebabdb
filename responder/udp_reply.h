// A UDP answer leaves from the address its request arrived at, also on a
// host with several addresses: the request's packet information (IP_PKTINFO,
// IPV6_PKTINFO) becomes the reply's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/socket.h>

namespace responder {

// Room for the reply's control data (one packet information message).
inline constexpr std::size_t kReplyControlSize = 128;

// Writes into control the reply's control data for request (received with
// recvmsg, its msg_control read): the address the request arrived at as the
// source, on whatever interface routes it. Returns the length written; 0 when
// the request carried no packet information.
std::size_t replySourceControl(const msghdr& request, std::span<char, kReplyControlSize> control);

// Sends bytes back to request's sender from the address it arrived at,
// without blocking. True when the whole datagram went out.
bool sendReply(int socket, const msghdr& request, std::span<const std::uint8_t> bytes);

}  // namespace responder
