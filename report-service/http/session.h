// One connection: reads each request within the header and body time
// limits and the body size limit, hands it to the Api, writes the answer and
// logs one line. A template over the stream so plain TCP and TLS share it.
#pragma once

#include <sys/ioctl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diagnosis/address_prefix.h"
#include "http/api.h"
#include "http/client_address.h"
#include "http/connection_limit.h"
#include "http/create_limit.h"
#include "http/network_budget.h"
#include "http/service_metrics.h"
#include "http/worker_pool.h"
#include "log.h"
#include "settings.h"

namespace reportsvc::serving {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The read buffer holds at most this much, so whatever the parser must see
// whole (the header, a chunk's size line, the trailer after the last chunk)
// counts against the header limit; body bytes pass through it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit;
constexpr auto kDrainTime = std::chrono::seconds(2);
// What a busy answer (503) asks the client to wait.
constexpr int kRetryAfterSeconds = 5;
constexpr std::size_t kDrainLimit = 8 * 1024 * 1024;
// An answer's first seconds are free of the minimum send rate (a new
// connection's window is still small); after them the client must have
// read at the rate, give or take one piece.
constexpr auto kSendGrace = std::chrono::seconds(5);
constexpr std::uint64_t kSendSlack = 64 * 1024;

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
  Shared(const Settings& settings, Api& api, const TrustedProxies& trusted, WorkerPool& pool,
         WorkerPool& views)
      : Values(settings),
        Handler(api),
        Trusted(trusted),
        Pool(pool),
        Views(views),
        Metrics(api.serviceMetrics()),
        Connections(settings.ConnectionsPerNetwork, settings.MaxConnections),
        // A network's share still takes one body of the largest size.
        Bodies(static_cast<std::uint64_t>(settings.BodyMemory),
               networkShareOf(static_cast<std::uint64_t>(settings.BodyMemory),
                              settings.NetworkSharePercent, settings.MaxBody)),
        Answers(static_cast<std::uint64_t>(settings.AnswerMemory),
                networkShareOf(static_cast<std::uint64_t>(settings.AnswerMemory),
                               settings.NetworkSharePercent)) {}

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
  WorkerPool& Pool;
  WorkerPool& Views;  // public report pages only
  ServiceMetrics& Metrics;
  ConnectionLimit Connections;
  NetworkBudget Bodies;   // request bodies, from the header until the answer
  NetworkBudget Answers;  // answers, until their last byte is written
  std::atomic<bool> Stopping{false};
  std::mutex Mutex;
  std::uint64_t NextID = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> Sessions;
};

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The Api's answer; an exception from it (storage, rendering) becomes a 500
// for this request alone.
inline Response answerSafely(Api& api, const Request& request) {
  try {
    return api.handle(request);
  } catch (const std::exception& e) {
    logLine(std::string("internal error answering ") + request.Method + " " +
            loggedPath(request.Target) + ": " + e.what());
  } catch (...) {
    logLine("internal error answering " + request.Method + " " + loggedPath(request.Target));
  }
  Response response;
  response.Status = 500;
  response.ContentType = "application/json";
  response.Body = "{\"error\":\"internal error\"}";
  return response;
}

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(Shared& shared, std::string peer, ConnectionLimit::Slot slot, tcp::socket&& socket,
          Args&&... args)
      : shared_(shared),
        peer_(std::move(peer)),
        slot_(std::move(slot)),
        stream_(std::move(socket), std::forward<Args>(args)...),
        deadline_(stream_.get_executor()),
        writeTimer_(stream_.get_executor()) {}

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
  std::chrono::seconds workTime() const {
    return std::chrono::seconds(shared_.Values.WorkTimeoutSeconds);
  }

  // A request handed to the worker pool.
  struct Work {
    Request Asked;
    NetworkBudget::Reservation BodyBytes;  // given back with the request
    std::atomic<bool> Abandoned{false};    // answered busy: the worker skips it
    bool Answered = false;                 // on the connection's strand only
  };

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
    if (buffer_.size() > 0) return readRestOfHeader();  // pipelined: its first byte is here
    // The first byte alone first, so the request's time in the log starts
    // when it arrived.
    stream_.async_read_some(buffer_.prepare(kReadBufferLimit),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->close();  // closed, quiet or cut at shutdown
                              self->readRestOfHeader();
                            });
  }

  void readRestOfHeader() {
    started_ = Clock::now();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return refuse(431, "request header too large");
    if (ec) {
      // A request that does not parse gets an answer; a connection that
      // closed, went quiet or was cut at shutdown just goes.
      if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuse(400, "malformed request");
      return close();
    }
    auto& request = parser_->get();
    // A coding other than chunked last leaves the body's end unknown: read
    // as bodiless, the rest would pass as the next request (smuggling).
    if (request.count(http::field::transfer_encoding) > 0 && !parser_->chunked())
      return refuse(400, "unsupported transfer coding");
    if (parser_->content_length() && *parser_->content_length() > shared_.Values.MaxBody)
      return refuse(413, "request body too large");
    parser_->body_limit(shared_.Values.MaxBody);
    // Who asks, through the trusted proxies: the network every share counts.
    std::string forwarded;
    auto range = request.equal_range("X-Forwarded-For");
    for (auto it = range.first; it != range.second; ++it) {
      if (!forwarded.empty()) forwarded += ',';
      forwarded += std::string(it->value());
    }
    client_ = clientAddress(peer_, forwarded, shared_.Trusted);
    network_ = playerNetwork(client_);
    // The body's bytes are held from now until its request is answered: a
    // chunked one may grow to the limit.
    std::uint64_t bodyBytes = parser_->content_length() ? *parser_->content_length()
                              : parser_->chunked()      ? shared_.Values.MaxBody
                                                        : 0;
    if (bodyBytes > 0) {
      switch (shared_.Bodies.tryReserve(network_, bodyBytes, bodyBytes_)) {
        case NetworkBudget::Refusal::None:
          break;
        case NetworkBudget::Refusal::Total:
          shared_.Metrics.countRefusal(Limit::BodyMemory);
          return refuse(503, "too many uploads at once; try again shortly", true);
        case NetworkBudget::Refusal::Network:
          shared_.Metrics.countRefusal(Limit::BodyMemoryNetworkShare);
          return refuse(503, "too many uploads from this network at once; try again shortly", true);
      }
    }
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
    // A trailer past the buffer: trailers count against the header limit.
    if (ec == http::error::buffer_overflow) return refuse(431, "request trailer too large");
    if (ec) return close();
    handle();
  }

  void handle() {
    auto& message = parser_->get();
    Request request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    request.Body = std::move(message.body());
    request.ClientAddress = client_;
    request.Authorization = std::string(message[http::field::authorization]);
    // Only a trusted proxy may name the signed-in user; anyone else's header
    // counts for nothing.
    const std::string& userHeader = shared_.Values.TrustedUserHeader;
    if (!userHeader.empty() && shared_.Trusted.contains(peer_))
      request.TrustedUser = std::string(message[userHeader]);
    keepAlive_ = message.keep_alive();
    request.Matched = &findRoute(request.Target);
    if (request.Matched->Pool == RunsOn::NetworkThread) {
      Response response = answerSafely(shared_.Handler, request);
      bodyBytes_.release();
      return send(std::move(response), request.Method, request.Target, request.ClientAddress,
                  keepAlive_);
    }
    // Storage and rendering block: they go to the worker pool, and this
    // thread goes back to the network.
    auto work = std::make_shared<Work>();
    work->Asked = std::move(request);
    work->BodyBytes = std::move(bodyBytes_);
    auto self = this->shared_from_this();
    const bool view = work->Asked.Matched->Pool == RunsOn::PageWorkers;
    // A page is rendered only while its network may still be sent one.
    if (view) {
      if (auto full = shared_.Answers.exhausted(network_); full != NetworkBudget::Refusal::None)
        return refuseAnswer(full);
    }
    WorkerPool& pool = view ? shared_.Views : shared_.Pool;
    switch (pool.submit(network_, [self, work] { self->runOnWorker(work); })) {
      case WorkerPool::Submitted::Queued:
        break;
      case WorkerPool::Submitted::NetworkShareFull:
        shared_.Metrics.countRefusal(Limit::WorkQueueNetworkShare);
        return refuse(503, "too many requests from this network at once; try again shortly", true);
      case WorkerPool::Submitted::QueueFull:
        shared_.Metrics.countRefusal(Limit::WorkQueue);
        return refuse(503, "the service is busy; try again shortly", true);
      case WorkerPool::Submitted::Stopping:
        return refuse(503, "the service is busy; try again shortly", true);
    }
    deadline_.expires_after(workTime());
    deadline_.async_wait([self, work](beast::error_code ec) {
      if (!ec) self->onDeadline(*work);
    });
  }

  // On a worker thread.
  void runOnWorker(const std::shared_ptr<Work>& work) {
    if (work->Abandoned) return;
    auto response = std::make_shared<Response>(answerSafely(shared_.Handler, work->Asked));
    work->Asked.Body = std::string();
    work->BodyBytes.release();
    net::post(stream_.get_executor(), [self = this->shared_from_this(), work, response] {
      self->onAnswer(*work, std::move(*response));
    });
  }

  void onAnswer(Work& work, Response&& response) {
    if (work.Abandoned) return;  // the deadline answered already
    work.Answered = true;
    deadline_.cancel();
    send(std::move(response), work.Asked.Method, work.Asked.Target, work.Asked.ClientAddress,
         keepAlive_);
  }

  // The request waited or ran too long (a stalled database): it is answered
  // busy now, and its result, should it ever come, is dropped.
  void onDeadline(Work& work) {
    if (work.Answered) return;
    work.Abandoned = true;
    refuse(503, "the service is busy; try again shortly", true);
  }

  // An answer the answer memory has no room for.
  void refuseAnswer(NetworkBudget::Refusal full) {
    if (full == NetworkBudget::Refusal::Network) {
      shared_.Metrics.countRefusal(Limit::AnswerMemoryNetworkShare);
      return refuse(503, "too many answers to this network at once; try again shortly", true);
    }
    shared_.Metrics.countRefusal(Limit::AnswerMemory);
    return refuse(503, "too many answers at once; try again shortly", true);
  }

  // Answers a request that could not be read whole or served, then closes.
  void refuse(int status, const char* text, bool retryLater = false) {
    std::string method = "-", target = "-";
    if (parser_ && parser_->is_header_done()) {
      method = std::string(parser_->get().method_string());
      target = std::string(parser_->get().target());
    }
    Response response;
    response.Status = status;
    response.ContentType = "application/json";
    response.Body = std::string("{\"error\":\"") + text + "\"}";
    if (retryLater) response.Headers.push_back({"Retry-After", std::to_string(kRetryAfterSeconds)});
    closeAfterWrite_ = true;
    send(std::move(response), method, target, client_, false);
  }

  template <class Message>
  void prepare(Message& message, const Response& response, bool keepAlive, bool download) {
    message.set(http::field::server, "quorvel-report-service");
    if (!response.ContentType.empty()) message.set(http::field::content_type, response.ContentType);
    // Answers carry update keys and players' data: no cache keeps them,
    // unless the answer says otherwise. Downloads are public files.
    if (!download) message.set(http::field::cache_control, "no-store");
    for (auto& [name, value] : response.Headers) message.set(name, value);
    message.keep_alive(keepAlive);
  }

  void send(Response&& response, std::string method, std::string target, std::string client,
            bool keepAlive) {
    keepAlive = keepAlive && !closeAfterWrite_ && !shared_.Stopping;
    auto status = static_cast<http::status>(response.Status);
    auto done = [self = this->shared_from_this(), method, target, client, status = response.Status,
                 keepAlive](beast::error_code ec, std::uint64_t bytes) {
      self->onWrite(ec, keepAlive, method, target, client, status, bytes);
    };
    if (response.File.fd() >= 0) {
      auto message = std::make_shared<http::response<http::file_body>>(status, 11);
      prepare(*message, response, keepAlive, true);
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
      return write(std::move(message), std::move(done), size);
    }
    // The answer's bytes count until its last one is written. A page view
    // or any other read that finds no room is asked to come back; what a
    // create or an update answers must go out (it tells what was stored),
    // and counts anyway.
    if (!response.Body.empty()) {
      if (response.Status == 200 && method == "GET") {
        auto refused = shared_.Answers.tryReserve(network_, response.Body.size(), answerBytes_);
        if (refused != NetworkBudget::Refusal::None) return refuseAnswer(refused);
      } else {
        shared_.Answers.reserve(network_, response.Body.size(), answerBytes_);
      }
    }
    auto message = std::make_shared<http::response<http::string_body>>(status, 11);
    prepare(*message, response, keepAlive, false);
    message->body() = std::move(response.Body);
    message->prepare_payload();
    std::uint64_t size = message->body().size();
    write(std::move(message), std::move(done), size);
  }

  // Writes message while a timer watches the client read it: the answer
  // must be written within its time limit and, after its first seconds,
  // read at the minimum send rate. A client that misses either is cut
  // (see cut()).
  template <class Body, class Done>
  void write(std::shared_ptr<http::response<Body>> message, Done done, std::uint64_t size) {
    // The time limits are the watch's alone: the stream's own timeout
    // would close the socket gracefully, and the kernel would go on
    // sending what was queued.
    lowest().expires_never();
    writeStarted_ = Clock::now();
    written_ = 0;
    watchWrite();
    auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
    writeSome(std::move(message), std::move(serializer), std::move(done), size);
  }

  template <class Body, class Done>
  void writeSome(std::shared_ptr<http::response<Body>> message,
                 std::shared_ptr<http::response_serializer<Body>> serializer, Done done,
                 std::uint64_t size) {
    auto& piece = *serializer;
    http::async_write_some(stream_, piece,
                           [self = this->shared_from_this(), message = std::move(message),
                            serializer = std::move(serializer), done = std::move(done),
                            size](beast::error_code ec, std::size_t n) mutable {
                             self->written_ += n;
                             if (!ec && !serializer->is_done())
                               return self->writeSome(std::move(message), std::move(serializer),
                                                      std::move(done), size);
                             ++self->writeGeneration_;  // a wait of the watch still queued is void
                             self->writeTimer_.cancel();
                             done(ec, size);
                           });
  }

  // Bytes of the answer the client has received: what was written less
  // what the kernel still holds for it.
  std::uint64_t delivered() {
    int unsent = 0;
    if (ioctl(lowest().socket().native_handle(), TIOCOUTQ, &unsent) != 0 || unsent < 0)
      return written_;
    return written_ > static_cast<std::uint64_t>(unsent) ? written_ - unsent : 0;
  }

  // Once a second while an answer is written: cut the client once the
  // answer's time is up, or when it has read less than the minimum rate
  // asks since the grace ended (give or take one piece).
  void watchWrite() {
    const auto limit = writeStarted_ + bodyTime();
    writeTimer_.expires_at(std::min(limit, Clock::now() + std::chrono::seconds(1)));
    writeTimer_.async_wait([self = this->shared_from_this(),
                            generation = writeGeneration_](beast::error_code ec) {
      if (ec || generation != self->writeGeneration_) return;
      const auto now = Clock::now();
      if (now >= self->writeStarted_ + self->bodyTime()) return self->cut();
      const auto rate = static_cast<std::uint64_t>(self->shared_.Values.MinSendRate);
      const auto since = now - (self->writeStarted_ + kSendGrace);
      if (rate > 0 && since.count() > 0) {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        const std::uint64_t owed = rate * static_cast<std::uint64_t>(micros) / 1000000;
        if (self->delivered() + kSendSlack < owed) return self->cut();
      }
      self->watchWrite();
    });
  }

  // A client too slow for its answer: the write is stopped (its handler
  // sees the socket closed) and the connection reset.
  void cut() {
    shared_.Metrics.countRefusal(Limit::SendRate);
    reset();
  }

  // Closes with a reset (SO_LINGER 0): the kernel drops whatever is still
  // queued for the client instead of sending it on after the close.
  void reset() {
    idle_ = false;
    beast::error_code ignored;
    auto& socket = lowest().socket();
    if (!socket.is_open()) return;
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void onWrite(beast::error_code ec, bool keepAlive, const std::string& method,
               const std::string& target, const std::string& client, int status,
               std::uint64_t bytes) {
    answerBytes_.release();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1fms", static_cast<double>(micros) / 1000.0);
    logLine(client + " " + method + " " + loggedPath(target) + " " + std::to_string(status) + " " +
            std::to_string(bytes) + " " + elapsed + (ec ? " (write failed)" : ""));
    // A write that failed or was cut leaves nothing worth sending.
    if (ec) return reset();
    if (!keepAlive) return close();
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
  ConnectionLimit::Slot slot_;
  Stream stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer deadline_;
  net::steady_timer writeTimer_;
  Clock::time_point writeStarted_;
  std::uint64_t written_ = 0;  // bytes of the answer handed to the kernel
  std::uint64_t writeGeneration_ = 0;
  bool keepAlive_ = false;
  std::string client_ = peer_;                  // through the trusted proxies, once known
  std::string network_ = playerNetwork(peer_);  // its /24 or /64
  NetworkBudget::Reservation bodyBytes_;
  NetworkBudget::Reservation answerBytes_;
  std::uint64_t id_ = 0;
  bool idle_ = false;
  bool closeAfterWrite_ = false;
  Clock::time_point started_ = Clock::now();
  std::vector<char> scratch_;
  std::size_t drained_ = 0;
};

}  // namespace reportsvc::serving
