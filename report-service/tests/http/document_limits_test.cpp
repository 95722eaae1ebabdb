// The quality member's limits: what a checker can send passes, each kind of
// nonsense is refused with a text that names it.
#include "http/document_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace reportsvc {
namespace {

checker::QualityReport measured() {
  checker::QualityReport q;
  q.Seconds = 10;
  q.IntervalMs = 20;
  checker::QualityStream s;
  s.Sent = 500;
  s.Answered = 490;
  s.LostUp = 6;
  s.LostDown = 3;
  s.LostUnknown = 1;
  s.RTT = checker::QualityRTT{1000, 2000, 3000, 4000, 5000};
  s.JitterUpUs = 10;
  s.JitterDownUs = 20;
  s.Reordered = 1;
  s.Duplicated = 1;
  s.ScheduleErrorUs = 50;
  s.Series = {{250, 5, 2000, 5000}, {250, 5, 2000, 4000}};
  q.Stream = s;
  q.Hops = {{1, "198.51.100.1", 10, 10, 100, 200}, {3, "203.0.113.1", 10, 5, 100, 200}};
  q.LossFromTTL = 3;
  return q;
}

checker::Error limitsOf(const checker::QualityReport& quality) {
  checker::Report report;
  report.Servers.resize(1);
  report.Servers[0].Quality = quality;
  return checkDocumentLimits(report, 10);
}

TEST(DocumentLimitsQualityTest, Cases) {
  using Change = std::function<void(checker::QualityReport&)>;
  struct Case {
    const char* Label;
    Change Apply;
    bool Refused;
  };
  const Case cases[] = {
      {"as measured", [](auto&) {}, false},
      {"error only",
       [](auto& q) {
         q.Stream.reset();
         q.Hops.clear();
         q.LossFromTTL.reset();
         q.Error = "ответчик не умеет измерять";
       },
       false},
      {"cut short to 0 s", [](auto& q) { q.Seconds = 0; }, false},
      {"answered above sent", [](auto& q) { q.Stream->Answered = 501; }, true},
      {"losses do not add up", [](auto& q) { q.Stream->LostUp = 7; }, true},
      {"negative loss",
       [](auto& q) {
         q.Stream->LostUp = -1;
         q.Stream->Answered = 497;
       },
       true},
      {"more than a stream can send",
       [](auto& q) {
         q.Stream->Sent = 5000;
         q.Stream->Answered = 4990;
       },
       true},
      {"seconds beyond the list's bound", [](auto& q) { q.Seconds = 31; }, true},
      {"interval below 10 ms", [](auto& q) { q.IntervalMs = 5; }, true},
      {"percentiles out of order", [](auto& q) { q.Stream->RTT->P95 = 1500; }, true},
      {"round trips without an answer",
       [](auto& q) {
         q.Stream->Answered = 0;
         q.Stream->LostUnknown = 491;
       },
       true},
      {"negative jitter", [](auto& q) { q.Stream->JitterUpUs = -5; }, true},
      {"reordered above sent", [](auto& q) { q.Stream->Reordered = 600; }, true},
      {"series does not add up", [](auto& q) { q.Stream->Series[1].Sent = 249; }, true},
      {"series longer than 30 s",
       [](auto& q) { q.Stream->Series.assign(31, checker::QualitySecond{}); }, true},
      {"series entry lost above sent", [](auto& q) { q.Stream->Series[0].Lost = 251; }, true},
      {"hops out of order", [](auto& q) { q.Hops[1].TTL = 1; }, true},
      {"hop answered above sent", [](auto& q) { q.Hops[0].Answered = 11; }, true},
      {"loss hop not among the hops", [](auto& q) { q.LossFromTTL = 2; }, true},
      {"hop address too long", [](auto& q) { q.Hops[0].IP = std::string(300, '1'); }, true},
      {"too many hops",
       [](auto& q) {
         q.Hops.clear();
         q.LossFromTTL.reset();
         for (int ttl = 1; ttl <= 65; ++ttl) q.Hops.push_back({ttl, "x", 1, 1, 1, 1});
       },
       true},
      {"udp_arrived beyond a stream", [](auto& q) { q.UDPArrived = 100000; }, true},
      {"error text too long", [](auto& q) { q.Error = std::string(300, 'e'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    checker::QualityReport quality = measured();
    c.Apply(quality);
    checker::Error error = limitsOf(quality);
    EXPECT_EQ(error.failed(), c.Refused) << error.text();
    if (c.Refused) {
      EXPECT_EQ(error.kind(), checker::ErrorKind::BadInput);
      EXPECT_NE(error.text().find("target 1"), std::string::npos) << error.text();
    }
  }
}

}  // namespace
}  // namespace reportsvc
