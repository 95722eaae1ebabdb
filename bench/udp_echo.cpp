// The floor of the responder's UDP work: a plain UDP echo on one thread with
// the responder's loop (epoll, up to 64 datagrams per wake-up, recvmsg and
// sendmsg), but no HMAC, no limits and no state.
//   udp_echo PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: udp_echo PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  int epoll = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
  std::fprintf(stderr, "started\n");
  for (;;) {
    epoll_event ready[64];
    if (epoll_wait(epoll, ready, 64, 1000) <= 0) continue;
    for (int i = 0; i < 64; ++i) {
      unsigned char buffer[64];
      sockaddr_storage source{};
      iovec iov{buffer, sizeof buffer};
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof source;
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
      if (got < 0) break;
      iov.iov_len = static_cast<std::size_t>(got);
      sendmsg(fd, &message, MSG_DONTWAIT);
    }
  }
}
