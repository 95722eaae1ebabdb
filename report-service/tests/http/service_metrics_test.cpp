// The service's own metrics: route labels from a fixed list whatever the
// path, the histogram's text, and requests through the API counted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/version.h"
#include "http/api.h"
#include "http/service_metrics.h"
#include "service_process.h"

namespace reportsvc {
namespace {

TEST(ServiceMetrics, RouteLabelsComeFromAFixedList) {
  struct Case {
    const char* Path;
    const char* Route;
  };
  const Case cases[] = {
      {"/api/servers", "/api/servers"},
      {"/api/report", "/api/report"},
      {"/api/report/abcDEF123_-", "/api/report/:key"},
      {"/r/SomeToken", "/r/:token"},
      {"/downloads/", "/downloads/"},
      {"/downloads/checker.exe", "/downloads/:file"},
      {"/support/incidents", "/support/incidents"},
      {"/healthz", "/healthz"},
      {"/metrics", "/metrics"},
      // Anything else is one label, so a scan of made-up paths adds no series.
      {"/healthz/", "other"},
      {"/api/servers2", "other"},
      {"/etc/passwd", "other"},
      {"/r", "other"},
      {"\"}\n evil 1", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(routeLabel(c.Path), c.Route) << c.Path;
}

TEST(ServiceMetrics, HistogramBucketsAreCumulative) {
  ServiceMetrics metrics;
  metrics.countRequest("/healthz", 200, 0.0004);
  metrics.countRequest("/healthz", 200, 0.003);
  metrics.countRequest("/healthz", 503, 0.2);
  metrics.countRequest("/healthz", 200, 60);  // beyond the last bucket
  metrics.countStorageError();
  const std::string text = metrics.text("9.9.9");
  const char* wanted[] = {
      "# TYPE quorvel_http_requests_total counter\n",
      "quorvel_http_requests_total{route=\"/healthz\",status=\"200\"} 3\n",
      "quorvel_http_requests_total{route=\"/healthz\",status=\"503\"} 1\n",
      "# TYPE quorvel_http_request_duration_seconds histogram\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.001\"} 1\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.005\"} 2\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.1\"} 2\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.25\"} 3\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"10\"} 3\n",
      "quorvel_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"+Inf\"} 4\n",
      "quorvel_http_request_duration_seconds_sum{route=\"/healthz\"} 60.2034\n",
      "quorvel_http_request_duration_seconds_count{route=\"/healthz\"} 4\n",
      "quorvel_storage_errors_total 1\n",
      "quorvel_report_service_build_info{version=\"9.9.9\"} 1\n",
  };
  for (const char* line : wanted) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("quorvel_worker_queue_requests"), std::string::npos)
      << "no queue gauge before the server hands its queue over";

  metrics.setQueueLength([] { return std::size_t{7}; });
  EXPECT_NE(metrics.text("9.9.9").find("\nquorvel_worker_queue_requests 7\n"), std::string::npos);
}

TEST(ServiceMetrics, RequestsThroughTheApiAreCounted) {
  testing::TempDir dir;
  std::ofstream(dir.path() + "/servers.json") << "[]";
  Settings settings;
  settings.DataDir = dir.path();
  settings.PublicURL = "http://reports.example.test";
  auto storage = openSQLiteStorage(dir.path() + "/reports.db");
  ASSERT_FALSE(storage.Err) << storage.Err.text();
  ServerListFile servers(dir.path() + "/servers.json", [](const std::string&) {});
  servers.reload(true);
  CreateLimiter limiter(CreateLimits{0, 0, 0});
  Api api(
      settings, *storage.Value, servers, limiter, std::string("s3cret-Pa55"),
      [] { return std::int64_t{1'800'000'000'000}; }, [](const std::string&) {});

  auto get = [&](const std::string& target, const std::string& authorization = "") {
    return api.handle(Request{"GET", target, "", "127.0.0.1", authorization, ""});
  };
  EXPECT_EQ(get("/healthz").Status, 200);
  EXPECT_EQ(get("/healthz?probe=1").Status, 200);
  EXPECT_EQ(get("/no/such/page").Status, 404);
  EXPECT_EQ(get("/metrics").Status, 401);
  // "support:s3cret-Pa55"
  const Response metrics = get("/metrics", "Basic c3VwcG9ydDpzM2NyZXQtUGE1NQ==");
  ASSERT_EQ(metrics.Status, 200) << metrics.Body;
  const std::string wanted[] = {
      "quorvel_http_requests_total{route=\"/healthz\",status=\"200\"} 2\n",
      "quorvel_http_requests_total{route=\"other\",status=\"404\"} 1\n",
      "quorvel_http_requests_total{route=\"/metrics\",status=\"401\"} 1\n",
      "quorvel_http_request_duration_seconds_count{route=\"/healthz\"} 2\n",
      "quorvel_storage_errors_total 0\n",
      std::string("quorvel_report_service_build_info{version=\"") + checker::kVersion + "\"} 1\n",
      // Beside the incident figures, not instead of them.
      "quorvel_reports_received_total 0\n",
  };
  for (const std::string& line : wanted)
    EXPECT_NE(metrics.Body.find(line), std::string::npos) << line << metrics.Body;
}

}  // namespace
}  // namespace reportsvc
