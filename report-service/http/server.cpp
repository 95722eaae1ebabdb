#include "http/server.h"

#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/network_budget.h"
#include "http/network_loops.h"
#include "http/repeating_timer.h"
#include "http/server_start.h"
#include "http/session.h"
#include "http/shutdown_watchdog.h"
#include "http/worker_pool.h"
#include "log.h"
#include "platform/posix/systemd_notify.h"

namespace reportsvc {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// What the workers get once the network is done; with the grace above this
// stays within the unit's stop timeout.
constexpr auto kWorkerGrace = std::chrono::seconds(2);
}  // namespace

int runServer(const Settings& settings, Api& api, const TrustedProxies& trusted,
              const ServerHooks& hooks) {
  using namespace serving;
  // Made before the loop: sessions still queued when a forced stop ends the
  // loop are destroyed with it, and they use the TLS context.
  auto plan = planStart(settings);
  if (plan.Err) {
    logLine(plan.Err.text());
    return 1;
  }

  // Both outlive the loop: sessions still queued when a forced stop ends it
  // are destroyed with it, and they use both. The pool is stopped below,
  // before the loop goes, since its jobs post their answers there.
  // One network may hold only its share of either queue's places.
  const auto queue = static_cast<std::size_t>(settings.WorkQueue);
  const auto queueShare =
      static_cast<std::size_t>(networkShareOf(queue, settings.NetworkSharePercent, 1));
  WorkerPool pool(settings.Workers, queue, queueShare);
  WorkerPool views(static_cast<int>(settings.PageWorkers), queue, queueShare);
  api.serviceMetrics().setQueueLength([&] { return pool.queued() + views.queued(); });
  // The pools go before the Api: the gauge must not reach them after.
  struct ForgetQueues {
    Api& Served;
    ~ForgetQueues() { Served.serviceMetrics().setQueueLength(nullptr); }
  } forgetQueues{api};
  Shared shared(settings, api, trusted, pool, views);
  NetworkLoops loops(settings.Threads);
  net::io_context& io = loops.main();
  auto listener = std::make_shared<Listener>(loops, shared, plan.Value.TLS.get());
  if (!listener->open(plan.Value.Endpoint)) return 1;
  listener->accept();

  auto periodic = std::make_shared<RepeatingTimer>(io, std::chrono::seconds(2), hooks.Periodic);
  periodic->start(false);
  // Retention deletes in storage: a worker's job, never the network's.
  auto retention = std::make_shared<RepeatingTimer>(io, std::chrono::seconds(3600), [&] {
    if (hooks.Retention) pool.trySubmit(hooks.Retention);
  });
  retention->start(true);

  // Requests in flight get a grace period; after it the loop is stopped.
  ShutdownWatchdog watchdog([&] { loops.stop(); }, kShutdownGrace);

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
  // nginx in front may send the first request now (Type=notify).
  checker::platform::posix::notifySystemd("READY=1");
  stopSignals.async_wait([&](beast::error_code ec, int signal) {
    if (ec) return;
    logLine(std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") +
            ": stopping after the requests in flight");
    checker::platform::posix::notifySystemd("STOPPING=1");
    shared.Stopping = true;
    listener->stop();
    periodic->stop();
    retention->stop();
    beast::error_code ignored;
    reloadSignal.cancel(ignored);
    shared.stopIdleSessions();
    loops.release();
    watchdog.stopAsked();
  });

  // An exception out of a connection's handler ends that handler, which
  // drops the connection; the loop goes on for every other one.
  auto run = [&](net::io_context& loop) {
    while (true) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("a connection failed and was closed: ") + e.what());
      } catch (...) {
        logLine("a connection failed and was closed");
      }
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < loops.size(); ++i) workers.emplace_back([&, i] { run(loops.at(i)); });
  run(io);
  for (auto& worker : workers) worker.join();
  watchdog.finished();
  api.serviceMetrics().setQueueLength(nullptr);
  const bool viewsEnded = views.stop(kWorkerGrace);
  if (!pool.stop(kWorkerGrace) || !viewsEnded) {
    // A worker is stuck in a call to a frozen database and may never come
    // back; what it uses goes with the process.
    logLine("storage calls still running after the grace period; exiting without them");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  logLine("stopped");
  return 0;
}

}  // namespace reportsvc
