// Which targets of a stored report are worth a trace back, and which client
// addresses one may go to.
#include "return_tracer.h"

#include <gtest/gtest.h>

namespace reportsvc {
namespace {

// ICMP and UDP pass in both variants, so TCP alone decides whether the target counts as failing.
// Quality stays unset here, which leaves a passing target with no reason for a trace back.
checker::ServerCheck target(const std::string& host, std::int64_t port, bool passing) {
  checker::ServerCheck check;
  check.Name = host;
  check.Host = host;
  check.Port = port;
  check.ICMP = {true, 20, ""};
  check.TCP =
      passing ? checker::ProtoResult{true, 21, ""} : checker::ProtoResult{false, 0, "таймаут"};
  check.UDP = {true, 22, ""};
  return check;
}

// A passing target whose stream lost answers the given way (of 500 sent).
checker::ServerCheck measured(const std::string& host, std::int64_t lostUp, std::int64_t lostDown) {
  // Starts from a target that passes all three protocols, so the losses set below are the only
  // thing that can get it chosen.
  checker::ServerCheck check = target(host, 27015, true);
  checker::QualityStream stream;
  stream.Sent = 500;
  stream.LostUp = lostUp;
  stream.LostDown = lostDown;
  // Keeps the counts consistent: sent is answered plus both losses, so 30 up and 30 down leave 440
  // answers.
  stream.Answered = 500 - lostUp - lostDown;
  stream.RTT = checker::QualityRTT{20000, 21000, 23000, 25000, 30000};
  checker::QualityReport quality;
  quality.Seconds = 5;
  quality.IntervalMs = 10;
  quality.Stream = stream;
  check.Quality = quality;
  return check;
}

// Eight entries give four traces. The repeated a.example:27015 appears once, its passing port
// 27016 is left out, and loss on the way up alone is not enough, while loss both ways is. The
// comparison also fixes the order, that of first appearance in the report.
TEST(ReturnTraceTargets, FailingTargetsAndLossOnTheWayBack) {
  checker::Report report;
  report.Servers = {target("a.example", 27015, false), target("a.example", 27015, false),
                    target("a.example", 27016, true),  target("b.example", 27015, false),
                    measured("down.example", 0, 30),   measured("both.example", 30, 30),
                    measured("up.example", 30, 0),     measured("clean.example", 0, 0)};
  EXPECT_EQ(returnTraceTargets(report),
            (std::vector<std::pair<std::string, std::int64_t>>{{"a.example", 27015},
                                                               {"b.example", 27015},
                                                               {"down.example", 27015},
                                                               {"both.example", 27015}}));
}

// The number holds the first octet in its highest byte: C6 33 64 07 is 198.51.100.7. The ::ffff:
// form is unwrapped to the same value, but the same digits after a bare "::" are not, and an octet
// with a leading zero is refused.
TEST(ReturnTraceTargets, OnlyIPv4AddressesAreTraced) {
  const struct {
    const char* Address;
    std::optional<std::uint32_t> Traced;
  } cases[] = {
      {"198.51.100.7", 0xC6336407},    {"::ffff:198.51.100.7", 0xC6336407},
      {"2001:db8::7", std::nullopt},   {"::198.51.100.7", std::nullopt},
      {"198.51.100.07", std::nullopt}, {"", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(traceableAddress(c.Address), c.Traced) << c.Address;
}

}  // namespace
}  // namespace reportsvc
