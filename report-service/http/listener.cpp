/*
 * Runs the accept loop of one listening address, over plain HTTP or TLS. After open() succeeds,
 * accept() starts a chain in which one accept is pending at a time: onAccept deals with the new
 * connection and then asks for the next. A failed accept continues the chain through a short timer
 * instead. The acceptor and the timer share one strand, and stop() does its work there too, so
 * they need no lock. Pending handlers hold a shared_ptr to the listener, so it must be owned by
 * one before accept() or stop() is called.
 */
#include "http/listener.h"

#include <boost/asio/strand.hpp>

#include "http/network_loops.h"
#include "http/session.h"
#include "log.h"

namespace reportsvc::serving {

// An IPv6 socket that also takes IPv4 clients reports them in mapped form, and such a text would
// not equal the plain IPv4 one in a log search or a rule.
std::string addressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

Listener::Listener(NetworkLoops& loops, Shared& shared, ssl::context* tls)
    : loops_(loops),
      shared_(shared),
      tls_(tls),
      acceptor_(net::make_strand(loops.main())),
      retry_(acceptor_.get_executor()) {}

bool Listener::open(const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is logged. The reuse option must be set before bind to have an effect on it.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    logLine("cannot listen on " + addressText(endpoint.address()) + ":" +
            std::to_string(endpoint.port()) + ": " + ec.message());
    return false;
  }
  // Asks the socket for its endpoint instead of logging the one requested: with port 0 the system
  // picks the port, and this shows which.
  tcp::endpoint bound = acceptor_.local_endpoint(ec);
  logLine(std::string("listening on ") + (tls_ ? "https://" : "http://") +
          (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                   : bound.address().to_string()) +
          ":" + std::to_string(bound.port()));
  return true;
}

void Listener::accept() {
  // The new socket gets a strand on the next loop, while the completion handler runs on the
  // acceptor's own strand.
  acceptor_.async_accept(net::make_strand(loops_.next()),
                         [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Listener::stop() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    // Closing ends a pending accept with an error, and onAccept then sees the closed acceptor and
    // returns without asking for another. Cancelling the timer ends the chain when it is waiting
    // out a failure.
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little instead of spinning.
    logLine("accept failed: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](beast::error_code waitError) {
      if (!waitError) self->accept();
    });
    return;
  }
  beast::error_code endpointError;
  // This fails when the client is already gone; the socket is then dropped and accepting goes on.
  auto remote = socket.remote_endpoint(endpointError);
  if (!endpointError) {
    std::string peer = addressText(remote.address());
    ConnectionLimit::Slot slot;
    // Past a cap the connection is closed at once (the socket goes here).
    const auto admitted =
        shared_.Connections.tryAdmit(remote.address(), shared_.Trusted.contains(peer), slot);
    if (admitted == ConnectionLimit::Admission::TotalFull)
      shared_.Metrics.countRefusal(Limit::Connections);
    if (admitted == ConnectionLimit::Admission::NetworkFull)
      shared_.Metrics.countRefusal(Limit::ConnectionsNetwork);
    if (admitted == ConnectionLimit::Admission::Admitted) {
      if (tls_) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            shared_, std::move(peer), std::move(slot), std::move(socket), *tls_)
            ->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(peer), std::move(slot),
                                                     std::move(socket))
            ->start();
      }
    }
  }
  accept();
}

}  // namespace reportsvc::serving
