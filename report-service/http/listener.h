// Accepts connections on one address and starts a session for each.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace reportsvc::serving {

struct Shared;
class NetworkLoops;

// The address as the log and the client rules write it (IPv4-mapped IPv6
// addresses as plain IPv4).
std::string addressText(const boost::asio::ip::address& address);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // tls is null for plain HTTP; both it and shared outlive the listener.
  // Listens on the main loop; each connection goes to the next loop.
  Listener(NetworkLoops& loops, Shared& shared, boost::asio::ssl::context* tls);

  // Binds and listens; false when it cannot (the reason is logged).
  bool open(const boost::asio::ip::tcp::endpoint& endpoint);
  void accept();
  void stop();

 private:
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  NetworkLoops& loops_;
  Shared& shared_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
};

}  // namespace reportsvc::serving
