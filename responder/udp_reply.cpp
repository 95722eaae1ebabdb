/*
 * Turns the control data received with a request into control data that sets the source address of
 * the answer. sendReply takes the header filled by recvmsg, reuses its peer address as the
 * destination and lets replySourceControl search it for packet information. Whatever is found is
 * rewritten for sending by writeInfo, and without any the kernel picks the source itself.
 */
#include "udp_reply.h"

#include <cstring>

#include <netinet/in.h>

namespace responder {
namespace {

template <class Info>
std::size_t writeInfo(std::span<char, kReplyControlSize> control, int level, int type,
                      const Info& info) {
  // Also guarantees room for a header, so CMSG_FIRSTHDR below cannot return null.
  static_assert(CMSG_SPACE(sizeof(Info)) <= kReplyControlSize);
  msghdr reply{};
  reply.msg_control = control.data();
  reply.msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(&reply);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return reply.msg_controllen;
}

}  // namespace

std::size_t replySourceControl(const msghdr& request, std::span<char, kReplyControlSize> control) {
  std::size_t length = 0;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  msghdr& message = const_cast<msghdr&>(request);
  // Each match is written at the start of control, so the last one would win if there were
  // several.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because CMSG_DATA need not be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      info.ipi_ifindex = 0;
      // On receipt ipi_addr holds the packet's destination; on sending the kernel takes the source
      // from ipi_spec_dst.
      info.ipi_spec_dst = info.ipi_addr;
      length = writeInfo(control, IPPROTO_IP, IP_PKTINFO, info);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      info.ipi6_ifindex = 0;
      length = writeInfo(control, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  return length;
}

bool sendReply(int socket, const msghdr& request, std::span<const std::uint8_t> bytes) {
  iovec out{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[kReplyControlSize];
  msghdr reply{};
  reply.msg_name = request.msg_name;
  reply.msg_namelen = request.msg_namelen;
  reply.msg_iov = &out;
  reply.msg_iovlen = 1;
  // The length is set first, since the next line derives the pointer from it.
  reply.msg_controllen = replySourceControl(request, std::span<char, kReplyControlSize>(control));
  reply.msg_control = reply.msg_controllen == 0 ? nullptr : control;
  // With a full send buffer sendmsg returns -1 at once, and the result is false.
  return ::sendmsg(socket, &reply, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace responder
