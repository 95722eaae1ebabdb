/*
 * Collects counts in memory and renders them as Prometheus text on request. Request counts,
 * durations, storage errors and the queue callback share one mutex, which text() holds while it
 * builds the whole answer. Refusals are separate relaxed atomics, so they can still move while the
 * text is written. Durations are stored one bucket per request and only summed up to Prometheus's
 * cumulative form in text().
 */
#include "http/service_metrics.h"

#include <charconv>
#include <cstdio>

#include "http/routes.h"

namespace reportsvc {

namespace {

void head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Prometheus's float text: shortest exact form, as Go prints it.
// The shortest text that reads back as value, never in exponent form where
// plain digits are as short ("10", not "1e+01": le labels must match).
std::string number(double value) {
  // The shortest form of a double needs at most 24 characters, so 32 always suffice.
  char buffer[32];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

}  // namespace

std::string_view routeLabel(std::string_view path) {
  return findRoute(path).Label;
}

std::string_view limitLabel(Limit limit) {
  // Indexed by the enum's value, so the order must follow Limit exactly. A label left out would
  // still compile and leave an empty one at the end.
  static constexpr std::array<std::string_view, kLimitCount> kLabels = {
      "connections",     "connections_network",
      "body_memory",     "body_memory_network_share",
      "answer_memory",   "answer_memory_network_share",
      "work_queue",      "work_queue_network_share",
      "creates_minute",  "creates_minute_network_share",
      "creates_address", "creates_network",
      "updates_key",     "sign_ins_network",
      "send_rate",
  };
  return kLabels[static_cast<std::size_t>(limit)];
}

void ServiceMetrics::countRequest(std::string_view route, int status, double seconds) {
  std::lock_guard lock(mutex_);
  ++requests_[{route, status}];
  Durations& d = durations_[route];
  // Only the first bound that fits is counted: 0.03 s goes to the 0.05 bucket alone. A request of
  // 12 s fits none and shows only in Count and Sum.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++d.Buckets[i];
      break;
    }
  }
  ++d.Count;
  d.Sum += seconds;
}

void ServiceMetrics::countStorageError() {
  std::lock_guard lock(mutex_);
  ++storageErrors_;
}

void ServiceMetrics::setQueueLength(std::function<std::size_t()> queueLength) {
  // text() calls the old function under this same lock, so once this returns nothing is still
  // running it and what it captured may go. The function must not call back into a method that
  // takes the lock.
  std::lock_guard lock(mutex_);
  queueLength_ = std::move(queueLength);
}

std::string ServiceMetrics::text(std::string_view version) const {
  std::lock_guard lock(mutex_);
  std::string out;
  head(out, "quorvel_http_requests_total", "counter",
       "HTTP requests answered, by route and status.");
  for (const auto& [key, count] : requests_) {
    out += "quorvel_http_requests_total{route=\"" + std::string(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  head(out, "quorvel_http_request_duration_seconds", "histogram",
       "Time from a parsed request to its answer, by route.");
  for (const auto& [route, d] : durations_) {
    const std::string name = "quorvel_http_request_duration_seconds";
    const std::string label = "route=\"" + std::string(route) + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += d.Buckets[i];
      out += name + "_bucket{" + label + ",le=\"" + number(kBuckets[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    // Count rather than the running sum, so requests slower than the last bound are included.
    // Buckets holding 2, 1 and 0 are written as 2, 3 and 3.
    out += name + "_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(d.Count) + "\n";
    out += name + "_sum{" + label + "} " + number(d.Sum) + "\n";
    out += name + "_count{" + label + "} " + std::to_string(d.Count) + "\n";
  }
  head(out, "quorvel_storage_errors_total", "counter",
       "Storage calls that failed (requests answered 500 or 503 because of the storage).");
  out += "quorvel_storage_errors_total " + std::to_string(storageErrors_) + "\n";
  head(out, "quorvel_limit_refusals_total", "counter",
       "Requests and connections refused by a limit, and answers cut for a slow reader, by "
       "limit.");
  // Each limit gets its line even at zero, whereas a route appears only after its first request.
  for (std::size_t i = 0; i < kLimitCount; ++i) {
    out += "quorvel_limit_refusals_total{limit=\"" +
           std::string(limitLabel(static_cast<Limit>(i))) + "\"} " +
           std::to_string(refusals_[i].load(std::memory_order_relaxed)) + "\n";
  }
  if (queueLength_) {
    head(out, "quorvel_worker_queue_requests", "gauge", "Requests waiting for a worker thread.");
    out += "quorvel_worker_queue_requests " + std::to_string(queueLength_()) + "\n";
  }
  head(out, "quorvel_report_service_build_info", "gauge",
       "Always 1; the version of the running service in its label.");
  out += "quorvel_report_service_build_info{version=\"" + std::string(version) + "\"} 1\n";
  return out;
}

}  // namespace reportsvc
