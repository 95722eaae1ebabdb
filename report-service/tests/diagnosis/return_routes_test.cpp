// Stored return traces read back beside a report's verdicts: the
// responder's answer into hops with owners and segments, each paired with
// its target by host and port, and what is shown when none was traced.
#include "diagnosis/return_routes.h"

#include <gtest/gtest.h>

namespace reportsvc {
namespace {

NetworkFacts factsWithOwners() {
  auto owners = std::make_shared<IPOwnerTable>();
  owners->add(
      "ip_range_start,ip_range_end,autonomous_system_number,autonomous_system_organization\n"
      "203.0.113.0,203.0.113.255,64500,Hosting\n"
      "198.51.100.0,198.51.100.127,64510,Transit One\n"
      "192.0.2.0,192.0.2.255,64520,Player ISP\n");
  owners->build();
  NetworkFacts facts;
  facts.ProviderBlocks = AddressBlocks::parse("203.0.113.0/24").Value;
  facts.Owners = owners;
  return facts;
}

checker::ServerCheck failingTarget(const std::string& host, std::int64_t port) {
  checker::ServerCheck check;
  check.Name = "Game";
  check.Host = host;
  check.Port = port;
  check.ICMP = {true, 20, ""};
  check.TCP = {false, 0, "таймаут"};
  check.UDP = {false, 0, "нет ответа"};
  check.ICMPTrace = {{1, "192.0.2.1", "", 1, false},
                     {2, "198.51.100.1", "", 8, false},
                     {3, "203.0.113.1", "", 12, false},
                     {4, host, "", 14, false}};
  return check;
}

TEST(ReturnRoutes, AStoredTraceReadsIntoHopsWithOwnersAndTheVerdictOfBothWays) {
  checker::Report report;
  report.PlayerIP = "192.0.2.77";  // what the document claims; the trace went elsewhere
  report.Servers = {failingTarget("203.0.113.10", 27015), failingTarget("203.0.113.10", 27016),
                    failingTarget("203.0.113.11", 27015)};
  const NetworkFacts facts = factsWithOwners();
  const ReportDiagnosis diagnosis = diagnoseReport(report, facts);
  const std::vector<StoredReturnRoute> stored = {
      // The route back dies in transit: two probes of three answered at hop 2.
      {"R", "203.0.113.10", 27015, "192.0.2.50", 1'700'000'000'000,
       R"({"target":"192.0.2.50","hops":[{"ttl":1,"ip":"203.0.113.1","ms":[0.4,0.3,1.9],"lost":0},)"
       R"({"ttl":2,"ip":"198.51.100.1","ms":[null,7.8,9.2],"lost":1},)"
       R"({"ttl":3,"ip":null,"ms":[null,null,null],"lost":3}],"ends":"silent","error":""})",
       ""},
      {"R", "203.0.113.11", 27015, "192.0.2.50", 1'700'000'000'500, "", "refused: target private"},
  };
  const std::vector<TargetReturn> paths = returnPathsOf(report, diagnosis, stored, facts);
  ASSERT_EQ(paths.size(), 3u);

  ASSERT_TRUE(paths[0].Route);
  const TracedReturn& traced = *paths[0].Route;
  EXPECT_EQ(traced.Address, "192.0.2.50");
  EXPECT_EQ(traced.Ends, "silent");
  ASSERT_EQ(traced.Hops.size(), 3u);
  EXPECT_EQ(traced.Hops[0].Ms, 0);
  EXPECT_EQ(traced.Hops[0].Where, Segment::Provider);
  EXPECT_EQ(traced.Hops[1].Ms, 7);
  EXPECT_EQ(traced.Hops[1].Lost, 1);
  EXPECT_EQ(traced.Hops[1].Probes, 3);
  ASSERT_TRUE(traced.Hops[1].Owner);
  EXPECT_EQ(traced.Hops[1].Owner->Name, "Transit One");
  EXPECT_EQ(traced.Hops[1].Where, Segment::Transit);
  EXPECT_EQ(traced.Hops[2].IP, "");
  EXPECT_FALSE(traced.Hops[2].Ms);
  EXPECT_EQ(traced.Hops[2].Lost, 3);
  EXPECT_EQ(paths[0].Path.Kind, ReturnPathKind::BreaksBack);
  ASSERT_TRUE(paths[0].Path.BreakAt);
  EXPECT_EQ(paths[0].Path.BreakAt->TTL, 2);
  EXPECT_EQ(paths[0].Path.BreakAt->IP, "198.51.100.1");
  EXPECT_NE(paths[0].Path.Text.find("AS64510 Transit One"), std::string::npos)
      << paths[0].Path.Text;

  // The same host on another port was not traced: a route is the target's.
  EXPECT_FALSE(paths[1].Route);
  EXPECT_EQ(paths[1].Path.Kind, ReturnPathKind::NotTraced);
  EXPECT_NE(paths[1].Path.Text.find("не трассировался"), std::string::npos);

  // A refusal is kept with its reason; the reading is "not traced".
  ASSERT_TRUE(paths[2].Route);
  EXPECT_EQ(paths[2].Route->Ends, "error");
  EXPECT_EQ(paths[2].Route->Error, "refused: target private");
  EXPECT_TRUE(paths[2].Route->Hops.empty());
  EXPECT_EQ(paths[2].Path.Kind, ReturnPathKind::NotTraced);
}

TEST(ReturnRoutes, ATraceThatDoesNotReadIsAnErrorNotHops) {
  const char* const damaged[] = {
      "not json",
      R"({"hops":{}})",
      R"({"hops":[{"ip":"203.0.113.1"}],"ends":"reached"})",  // no ttl
      R"({"hops":[{"ttl":0,"ip":"203.0.113.1"}],"ends":"reached"})",
  };
  for (const char* trace : damaged) {
    const TracedReturn traced = readStoredReturnRoute({"R", "h", 1, "192.0.2.50", 1, trace, ""});
    EXPECT_EQ(traced.Ends, "error") << trace;
    EXPECT_TRUE(traced.Hops.empty()) << trace;
    EXPECT_FALSE(traced.Error.empty()) << trace;
  }
  // A hop whose address is no address is a hop nobody answered.
  const TracedReturn odd = readStoredReturnRoute(
      {"R", "h", 1, "192.0.2.50", 1,
       R"({"hops":[{"ttl":1,"ip":"<b>x</b>","ms":[1.0],"lost":0}],"ends":"reached\u0001"})", ""});
  ASSERT_EQ(odd.Hops.size(), 1u);
  EXPECT_EQ(odd.Hops[0].IP, "");
  EXPECT_FALSE(odd.Hops[0].Ms);
  EXPECT_EQ(odd.Ends, "reached ");
}

}  // namespace
}  // namespace reportsvc
