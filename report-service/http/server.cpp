#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "log.h"

namespace reportsvc {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when it waits for a request; one in flight ends
  // after its answer.
  virtual void stopIfIdle() = 0;
};

// What every connection shares: settings, the Api and the live sessions
// (so a shutdown can reach the idle ones).
struct Shared {
  Shared(const Settings& settings, Api& api, const TrustedProxies& trusted)
      : Values(settings), Handler(api), Trusted(trusted) {}

  std::uint64_t add(std::weak_ptr<SessionBase> session) {
    std::lock_guard lock(Mutex);
    std::uint64_t id = ++NextID;
    Sessions.emplace(id, std::move(session));
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(Mutex);
    Sessions.erase(id);
  }
  void stopIdleSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lock(Mutex);
      for (auto& [id, weak] : Sessions)
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) session->stopIfIdle();
  }

  const Settings& Values;
  Api& Handler;
  const TrustedProxies& Trusted;
  std::atomic<bool> Stopping{false};
  std::mutex Mutex;
  std::uint64_t NextID = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> Sessions;
};

std::string addressText(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(Shared& shared, std::string peer, tcp::socket&& socket, Args&&... args)
      : shared_(shared),
        peer_(std::move(peer)),
        stream_(std::move(socket), std::forward<Args>(args)...) {}

  ~Session() override { shared_.remove(id_); }

  void start() {
    id_ = shared_.add(this->weak_from_this());
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void stopIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->lowest().cancel();
    });
  }

 private:
  auto& lowest() { return beast::get_lowest_layer(stream_); }
  std::chrono::seconds headerTime() const {
    return std::chrono::seconds(shared_.Values.HeaderTimeoutSeconds);
  }
  std::chrono::seconds bodyTime() const {
    return std::chrono::seconds(shared_.Values.BodyTimeoutSeconds);
  }

  void begin() {
    if constexpr (kTLS) {
      idle_ = true;
      lowest().expires_after(headerTime());
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return;  // the connection just goes
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    if (shared_.Stopping) return close();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is checked once the header is in, so a refusal can
    // still name the request in the log.
    // Not boost::none: Boost 1.74 then refuses every body with a length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(headerTime());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    started_ = Clock::now();
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    if (ec) {
      // A request that does not parse gets an answer; a connection that
      // closed, went quiet or was cut at shutdown just goes.
      if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuse(400, "malformed request");
      return close();
    }
    auto& request = parser_->get();
    if (parser_->content_length() && *parser_->content_length() > shared_.Values.MaxBody)
      return refuse(413, "request body too large");
    parser_->body_limit(shared_.Values.MaxBody);
    auto expect = request[http::field::expect];
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") &&
        !parser_->is_done()) {
      auto proceed =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      lowest().expires_after(bodyTime());
      http::async_write(
          stream_, *proceed,
          [self = this->shared_from_this(), proceed](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->readBody();
          });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return handle();
    lowest().expires_after(bodyTime());
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec) return close();
    handle();
  }

  void handle() {
    auto& message = parser_->get();
    Request request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    request.Body = std::move(message.body());
    std::string forwarded;
    auto range = message.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += std::string(it->value());
    }
    request.ClientAddress = clientAddress(peer_, forwarded, shared_.Trusted);
    request.Authorization = std::string(message[http::field::authorization]);
    // Only a trusted proxy may name the signed-in user; anyone else's header
    // counts for nothing.
    const std::string& userHeader = shared_.Values.TrustedUserHeader;
    if (!userHeader.empty() && shared_.Trusted.contains(peer_))
      request.TrustedUser = std::string(message[userHeader]);
    bool keepAlive = message.keep_alive();
    Response response = shared_.Handler.handle(request);
    send(std::move(response), request.Method, request.Target, request.ClientAddress, keepAlive);
  }

  // Answers a request that could not be read whole, then closes.
  void refuse(int status, const char* text) {
    std::string method = "-", target = "-";
    if (parser_ && parser_->is_header_done()) {
      method = std::string(parser_->get().method_string());
      target = std::string(parser_->get().target());
    }
    Response response;
    response.Status = status;
    response.ContentType = "application/json";
    response.Body = std::string("{\"error\":\"") + text + "\"}";
    closeAfterWrite_ = true;
    send(std::move(response), method, target, peer_, false);
  }

  template <class Message>
  void prepare(Message& message, const Response& response, bool keepAlive) {
    message.set(http::field::server, "quorvel-report-service");
    if (!response.ContentType.empty()) message.set(http::field::content_type, response.ContentType);
    for (auto& [name, value] : response.Headers) message.set(name, value);
    message.keep_alive(keepAlive);
  }

  void send(Response&& response, std::string method, std::string target, std::string client,
            bool keepAlive) {
    keepAlive = keepAlive && !closeAfterWrite_ && !shared_.Stopping;
    lowest().expires_after(bodyTime());
    auto status = static_cast<http::status>(response.Status);
    auto done = [self = this->shared_from_this(), method = std::move(method),
                 target = std::move(target), client = std::move(client), status = response.Status,
                 keepAlive](beast::error_code ec, std::uint64_t bytes) {
      self->onWrite(ec, keepAlive, method, target, client, status, bytes);
    };
    if (response.File.fd() >= 0) {
      auto message = std::make_shared<http::response<http::file_body>>(status, 11);
      prepare(*message, response, keepAlive);
      beast::file file;
      file.native_handle(response.File.release());
      beast::error_code ec;
      message->body().reset(std::move(file), ec);
      if (ec) {
        Response failure;
        failure.Status = 500;
        failure.ContentType = "application/json";
        failure.Body = "{\"error\":\"download unreadable\"}";
        return send(std::move(failure), method, target, client, keepAlive);
      }
      message->prepare_payload();
      std::uint64_t size = message->body().size();
      http::async_write(
          stream_, *message,
          [message, done, size](beast::error_code ec, std::size_t) { done(ec, size); });
    } else {
      auto message = std::make_shared<http::response<http::string_body>>(status, 11);
      prepare(*message, response, keepAlive);
      message->body() = std::move(response.Body);
      message->prepare_payload();
      std::uint64_t size = message->body().size();
      http::async_write(
          stream_, *message,
          [message, done, size](beast::error_code ec, std::size_t) { done(ec, size); });
    }
  }

  void onWrite(beast::error_code ec, bool keepAlive, const std::string& method,
               const std::string& target, const std::string& client, int status,
               std::uint64_t bytes) {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1fms", static_cast<double>(micros) / 1000.0);
    logLine(client + " " + method + " " + loggedPath(target) + " " + std::to_string(status) + " " +
            std::to_string(bytes) + " " + elapsed + (ec ? " (write failed)" : ""));
    if (ec || !keepAlive) return close();
    readHeader();
  }

  void close() {
    idle_ = false;
    if constexpr (kTLS) {
      lowest().expires_after(kDrainTime);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        self->lowest().socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!closeAfterWrite_) return;
      // The client may still be sending the body we refused: read and drop
      // it for a moment so our answer is not lost to a connection reset.
      drained_ = 0;
      lowest().expires_after(kDrainTime);
      drain();
    }
  }

  void drain() {
    scratch_.resize(16 * 1024);
    lowest().async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](
                                                        beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainLimit) return;
      self->drain();
    });
  }

  Shared& shared_;
  std::string peer_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t id_ = 0;
  bool idle_ = false;
  bool closeAfterWrite_ = false;
  Clock::time_point started_ = Clock::now();
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& io, Shared& shared, ssl::context* tls)
      : io_(io),
        shared_(shared),
        tls_(tls),
        acceptor_(net::make_strand(io)),
        retry_(acceptor_.get_executor()) {}

  bool open(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      logLine("cannot listen on " + addressText(endpoint.address()) + ":" +
              std::to_string(endpoint.port()) + ": " + ec.message());
      return false;
    }
    tcp::endpoint bound = acceptor_.local_endpoint(ec);
    logLine(std::string("listening on ") + (tls_ ? "https://" : "http://") +
            (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                     : bound.address().to_string()) +
            ":" + std::to_string(bound.port()));
    return true;
  }

  void accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             self->onAccept(ec, std::move(socket));
                           });
  }

  void stop() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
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
    auto remote = socket.remote_endpoint(endpointError);
    if (!endpointError) {
      std::string peer = addressText(remote.address());
      if (tls_) {
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, std::move(peer),
                                                                        std::move(socket), *tls_)
            ->start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(shared_, std::move(peer), std::move(socket))
            ->start();
      }
    }
    accept();
  }

  net::io_context& io_;
  Shared& shared_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

// A timer that calls work every period until cancelled.
class Repeating : public std::enable_shared_from_this<Repeating> {
 public:
  Repeating(net::io_context& io, std::chrono::seconds period, std::function<void()> work)
      : timer_(net::make_strand(io)), period_(period), work_(std::move(work)) {}
  void start(bool now) {
    timer_.expires_after(now ? std::chrono::seconds(0) : period_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped_) return;
      if (self->work_) self->work_();
      self->start(false);
    });
  }
  void stop() {
    net::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  net::steady_timer timer_;
  std::chrono::seconds period_;
  std::function<void()> work_;
  bool stopped_ = false;
};

}  // namespace

int runServer(const Settings& settings, Api& api, const TrustedProxies& trusted,
              const ServerHooks& hooks) {
  // Declared before the loop: sessions still queued when a forced stop
  // ends the loop are destroyed with it, and they use both.
  std::optional<ssl::context> tls;
  if (!settings.TLSCert.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    beast::error_code ec;
    tls->use_certificate_chain_file(settings.TLSCert, ec);
    if (!ec) tls->use_private_key_file(settings.TLSKey, ssl::context::pem, ec);
    if (ec) {
      logLine("cannot load the TLS certificate or key: " + ec.message());
      return 1;
    }
  }

  beast::error_code ec;
  std::string host = settings.ListenHost == "localhost" ? "127.0.0.1" : settings.ListenHost;
  auto address = net::ip::make_address(host, ec);
  if (ec) {
    logLine("--listen: \"" + settings.ListenHost + "\" is not an IP address");
    return 1;
  }

  Shared shared(settings, api, trusted);
  net::io_context io(settings.Threads);
  auto listener = std::make_shared<Listener>(io, shared, tls ? &*tls : nullptr);
  if (!listener->open(tcp::endpoint(address, settings.ListenPort))) return 1;
  listener->accept();

  auto periodic = std::make_shared<Repeating>(io, std::chrono::seconds(2), hooks.Periodic);
  periodic->start(false);
  auto retention = std::make_shared<Repeating>(io, std::chrono::seconds(3600), hooks.Retention);
  retention->start(true);

  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopAsked = false, finished = false;

  net::signal_set stopSignals(io, SIGTERM, SIGINT);
  net::signal_set reloadSignal(io, SIGHUP);
  std::function<void()> waitReload = [&] {
    reloadSignal.async_wait([&](beast::error_code ec, int) {
      if (ec) return;
      logLine("SIGHUP: reloading the server list");
      if (hooks.Reload) hooks.Reload();
      waitReload();
    });
  };
  waitReload();
  stopSignals.async_wait([&](beast::error_code ec, int signal) {
    if (ec) return;
    logLine(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") +
            ": stopping after the requests in flight");
    shared.Stopping = true;
    listener->stop();
    periodic->stop();
    retention->stop();
    beast::error_code ignored;
    reloadSignal.cancel(ignored);
    shared.stopIdleSessions();
    std::lock_guard lock(stopMutex);
    stopAsked = true;
    stopSignal.notify_all();
  });

  // Requests in flight get a grace period; after it the loop is stopped.
  std::thread watchdog([&] {
    std::unique_lock lock(stopMutex);
    stopSignal.wait(lock, [&] { return stopAsked || finished; });
    if (finished) return;
    if (!stopSignal.wait_for(lock, kShutdownGrace, [&] { return finished; })) {
      logLine("requests still running after the grace period; stopping anyway");
      io.stop();
    }
  });

  std::vector<std::thread> workers;
  for (int i = 1; i < settings.Threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  {
    std::lock_guard lock(stopMutex);
    finished = true;
    stopSignal.notify_all();
  }
  watchdog.join();
  logLine("stopped");
  return 0;
}

}  // namespace reportsvc
