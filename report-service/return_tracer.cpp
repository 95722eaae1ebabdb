/*
 * Moves return traces from stored reports to the responders and back into storage. offer filters a
 * report's targets and queues them; the threads in run take one task at a time, and handle claims
 * it in the database, asks the responder and stores the outcome. queue_ and recent_ are shared
 * under mutex_, while the counters and the stop flag are atomic. recent_ is a local shortcut in
 * front of the database claim, which has the last word between instances. The mutex is released
 * around handle, so slow storage or network calls do not hold up offer.
 */
#include "return_tracer.h"

#include <set>

#include "base/ip_address.h"
#include "diagnosis/address_prefix.h"
#include "diagnosis/quality_verdict.h"

namespace reportsvc {

namespace {

// The remembered claims at most; past it the database alone decides.
constexpr std::size_t kMostRemembered = 4096;

// The same three parts make up the database claim. offer, run and handle must build the key alike,
// because handle takes back by it what run has marked.
std::string claimKey(const std::string& network, const std::string& host, std::int64_t port) {
  return network + "|" + host + "|" + std::to_string(port);
}

// Keeps a responder's error text on one log line by turning control bytes into spaces, and limits
// it to 300 bytes. The cast matters where char is signed: without it the bytes of UTF-8 letters
// would compare as negative and be blanked.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text.substr(0, 300);
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> returnTraceTargets(
    const checker::Report& report) {
  std::vector<std::pair<std::string, std::int64_t>> targets;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const checker::ServerCheck& check : report.Servers) {
    bool wanted = check.failed();
    if (!wanted && check.Quality) {
      // Judged with an empty route, so only the measurement itself counts here. A check that
      // already failed skips this step.
      const QualityKind kind = judgeQuality(*check.Quality, QualityRoute{}).Kind;
      wanted = kind == QualityKind::LossDown || kind == QualityKind::LossBoth;
    }
    // wanted is tested first, so a check that is not wanted does not use up its host and port: a
    // later failing check of the same pair still gets in. The vector keeps the report's order,
    // which the set would lose.
    if (wanted && seen.emplace(check.Host, check.Port).second)
      targets.emplace_back(check.Host, check.Port);
  }
  return targets;
}

std::optional<std::uint32_t> traceableAddress(std::string_view clientAddress) {
  auto address = checker::parseIPAddress(clientAddress);
  if (!address) return std::nullopt;
  std::size_t at = 0;
  if (address->V6) {
    // Only an IPv4-mapped address: ::ffff:a.b.c.d.
    for (std::size_t i = 0; i < 10; ++i)
      if (address->Bytes[i] != 0) return std::nullopt;
    // In a mapped address ten zero bytes and two 0xff bytes come before the four IPv4 bytes, which
    // therefore start at 12.
    if (address->Bytes[10] != 0xff || address->Bytes[11] != 0xff) return std::nullopt;
    at = 12;
  }
  return static_cast<std::uint32_t>(address->Bytes[at]) << 24 |
         static_cast<std::uint32_t>(address->Bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(address->Bytes[at + 2]) << 8 | address->Bytes[at + 3];
}

// Each counter is read on its own, so the lines are not a snapshot of one moment while threads are
// counting.
std::string returnTraceMetrics(const ReturnTracerCounters& counters) {
  std::string text =
      "# HELP quorvel_return_traces_total Return traces asked of the responders, by outcome: "
      "traced, failed (refused, unreachable, too slow, not genuine), claimed (another ask of the "
      "network and target held it), queue_full (dropped), storage_error.\n"
      "# TYPE quorvel_return_traces_total counter\n";
  const std::pair<const char*, const std::atomic<std::uint64_t>*> outcomes[] = {
      {"traced", &counters.Traced},
      {"failed", &counters.Failed},
      {"claimed", &counters.Claimed},
      {"queue_full", &counters.QueueFull},
      {"storage_error", &counters.StorageErrors}};
  for (const auto& [outcome, count] : outcomes)
    text += std::string("quorvel_return_traces_total{outcome=\"") + outcome + "\"} " +
            std::to_string(count->load()) + "\n";
  return text;
}

ReturnTracer::ReturnTracer(Storage& storage, Endpoints endpoints, ReturnTracerSettings settings,
                           Clock clock, Log log, Ask ask)
    : storage_(storage),
      endpoints_(std::move(endpoints)),
      settings_(settings),
      clock_(std::move(clock)),
      log_(std::move(log)),
      ask_(std::move(ask)) {
  // The threads start in the body, when the members they use have been initialised. Asks of 0
  // still gives one thread, as otherwise the queue would never be emptied.
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.Asks, 1); ++i)
    threads_.emplace_back([this] { run(); });
}

ReturnTracer::~ReturnTracer() {
  {
    // The flag is set under the mutex although it is atomic: a thread that has just found nothing
    // to do but does not wait yet would otherwise miss the wake-up, and join would hang. Tasks
    // still queued are dropped.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// The caller must hold mutex_. A key marked at 1,000,000 with the default interval counts as
// recent up to 1,299,999 and is free again at 1,300,000.
bool ReturnTracer::recentlyClaimed(const std::string& key, std::int64_t now, bool mark) {
  auto found = recent_.find(key);
  if (found != recent_.end() && found->second > now) return true;
  if (!mark) return false;
  // Expired entries are cleared only when the map is full. If it stays full, the key is not
  // remembered and false is returned, so the task goes on to the database claim.
  if (recent_.size() >= kMostRemembered)
    for (auto it = recent_.begin(); it != recent_.end();)
      it = it->second <= now ? recent_.erase(it) : std::next(it);
  if (recent_.size() < kMostRemembered) recent_[key] = now + settings_.IntervalMs;
  return false;
}

void ReturnTracer::offer(const std::string& reportID, const std::string& keyHash,
                         const std::string& clientAddress, const checker::Report& report) {
  const auto target = traceableAddress(clientAddress);
  if (!target) return;
  // The shared pointer keeps this set of endpoints alive for the whole loop, even if a reload puts
  // another in its place.
  const std::shared_ptr<const ManagementEndpoints> endpoints = endpoints_();
  if (!endpoints || endpoints->size() == 0) return;
  const std::string network = playerNetwork(clientAddress);
  const std::int64_t now = clock_();
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& [host, port] : returnTraceTargets(report)) {
      if (!endpoints->find(host)) continue;
      // Only looks, without marking: a mark set here would make run take the queued task for a
      // repeat and drop it.
      if (recentlyClaimed(claimKey(network, host, port), now, false)) continue;
      if (queue_.size() >= settings_.QueueLength) {
        // Goes on instead of leaving the loop, so that each target dropped for lack of room is
        // counted.
        ++counters_.QueueFull;
        continue;
      }
      queue_.push_back({reportID, keyHash, clientAddress, *target, network, host, port});
      added = true;
    }
  }
  if (added) changed_.notify_all();  // one task or several: each may find a thread
}

void ReturnTracer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    // Stopping comes before a queue that still has tasks.
    if (stopping_.load()) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // Marked before the database is asked, so the updates of one pass that
    // follow do not queue the same ask again meanwhile.
    const bool recent =
        recentlyClaimed(claimKey(task.Network, task.Host, task.Port), clock_(), true);
    // Two reports may queue the same key before either task is taken; the second one ends here.
    if (recent) {
      ++counters_.Claimed;
      continue;
    }
    // handle locks mutex_ itself when it takes back a mark, and a std::mutex must not be locked
    // twice by one thread.
    lock.unlock();
    handle(task);
    lock.lock();
  }
}

void ReturnTracer::handle(Task& task) {
  const std::shared_ptr<const ManagementEndpoints> endpoints = endpoints_();
  const ManagementEndpoint* found = endpoints ? endpoints->find(task.Host) : nullptr;
  if (!found) return;  // the endpoint went with a reload
  const ManagementEndpoint endpoint = *found;
  // An update arrives with only the key's hash; the ID is looked up here because offer must not
  // wait for storage.
  if (task.ReportID.empty()) {
    auto id = storage_.reportIDOfKey(task.KeyHash);
    if (id.Err || id.Value.empty()) {
      if (id.Err) {
        ++counters_.StorageErrors;
        log_("return trace: " + id.Err.text());
      }
      std::lock_guard lock(mutex_);
      // No claim was made in the database, so the local mark is taken back; otherwise later offers
      // of this target would be turned away for the whole interval.
      recent_.erase(claimKey(task.Network, task.Host, task.Port));
      return;
    }
    task.ReportID = id.Value;
  }
  const std::int64_t now = clock_();
  auto claimed = storage_.claimReturnTrace(task.Network, task.Host, task.Port, now,
                                           now + settings_.IntervalMs);
  if (claimed.Err) {
    ++counters_.StorageErrors;
    log_("return trace: " + claimed.Err.text());
    std::lock_guard lock(mutex_);
    recent_.erase(claimKey(task.Network, task.Host, task.Port));
    return;
  }
  // Here the local mark stays, which spares the database further questions about a target that is
  // already claimed.
  if (!claimed.Value) {
    ++counters_.Claimed;
    return;
  }
  // Runs without the mutex and may take as long as both limits together. It gets stopping_ itself,
  // not a copy, so that a shutdown can cut it short.
  auto answer = ask_(endpoint, task.Target, settings_.Limits, stopping_);
  StoredReturnRoute route;
  route.ReportID = task.ReportID;
  route.Host = task.Host;
  route.Port = task.Port;
  route.Address = task.Address;
  // The clock is read again, so the time stored is that of the answer and not of the claim.
  route.TracedMs = clock_();
  const std::string asked = "return trace from " + task.Host + " (" + endpoint.Address + ":" +
                            std::to_string(endpoint.Port) + ") to " + task.Address +
                            " for report " + task.ReportID;
  if (answer.Err) {
    ++counters_.Failed;
    route.Error = oneLine(answer.Err.text());
    log_(asked + ": " + route.Error);
  } else {
    ++counters_.Traced;
    route.Trace = std::move(answer.Value);
    log_(asked + ": traced");
  }
  // A failed ask is stored as well, with Error filled in place of Trace. Its claim and mark are
  // kept, so an unreachable responder is not asked again at once for the same network.
  auto stored = storage_.storeReturnRoute(route);
  if (stored.Err) {
    ++counters_.StorageErrors;
    log_("return trace: " + stored.Err.text());
  }
}

}  // namespace reportsvc
