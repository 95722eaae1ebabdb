// The everyday routes of tests/verdict_patterns.h read by the verdicts
// directly, with the owners from a small table: kind, how the route ends,
// the last hop with its owner and segment, and what the sentence says and
// must never say; then the report-level word on the player's network.
#include <gtest/gtest.h>

#include "diagnosis/diagnosis.h"
#include "diagnosis/peer_comparison.h"
#include "verdict_patterns.h"

namespace reportsvc {
namespace {

NetworkFacts patternFacts() {
  NetworkFacts facts;
  facts.ProviderBlocks = AddressBlocks::parse(testing::kPatternProviderPrefixes).Value;
  facts.ProviderASNs = {testing::kPatternProviderASN};
  auto table = std::make_shared<IPOwnerTable>();
  table->add(testing::kPatternOwnersCSV);
  table->build();
  facts.Owners = table;
  // What the service resolves its listed names to.
  auto listed = std::make_shared<ListedAddresses>();
  for (const testing::ListedHost& host : testing::kPatternListedHosts)
    for (const std::string& address : host.Addresses)
      (*listed)[hostNameKey(host.Name)].push_back(*checker::parseIPAddress(address));
  facts.Listed = listed;
  return facts;
}

TEST(VerdictPatterns, EachEverydayRouteGetsItsVerdict) {
  const NetworkFacts facts = patternFacts();
  const auto playerOwner = facts.Owners->find(*checker::parseIPAddress(testing::kPatternPlayerIP));
  ASSERT_TRUE(playerOwner);
  EXPECT_EQ(playerOwner->ASN, 64510);
  for (const testing::VerdictPattern& p : testing::verdictPatterns()) {
    SCOPED_TRACE(p.Label);
    TargetVerdict v = diagnoseTarget(p.Check, facts, playerOwner);
    // What the service does with the players who checked the same target.
    if (p.Peers)
      weighPeers(v, p.Check, *p.Peers, ownerText(*playerOwner), testing::kPatternPeerWindowMs);
    EXPECT_EQ(kindKey(v.Kind), p.Kind);
    EXPECT_EQ(routeEndKey(v.End), p.RouteEnd);
    ASSERT_EQ(v.EndHop.has_value(), p.LastTTL.has_value());
    if (v.EndHop) {
      EXPECT_EQ(v.Route[*v.EndHop].TTL, *p.LastTTL);
      EXPECT_EQ(segmentKey(v.EndSegment), p.Segment.value_or(""));
      const auto& owner = v.HopOwners[*v.EndHop];
      EXPECT_EQ(owner.has_value(), p.LastASN.has_value());
      if (owner && p.LastASN) {
        EXPECT_EQ(owner->ASN, *p.LastASN);
      }
    } else {
      EXPECT_FALSE(p.Segment);
    }
    for (const std::string& part : p.Said)
      EXPECT_NE(v.Sentence.find(part), std::string::npos) << part << " in " << v.Sentence;
    for (const std::string& part : p.NeverSaid)
      EXPECT_EQ(v.Sentence.find(part), std::string::npos) << part << " in " << v.Sentence;
    // A silent hop has no segment and no owner; every answering one has a
    // segment.
    ASSERT_EQ(v.HopSegments.size(), v.Route.size());
    ASSERT_EQ(v.HopOwners.size(), v.Route.size());
    for (std::size_t i = 0; i < v.Route.size(); ++i) {
      EXPECT_EQ(segmentKey(v.HopSegments[i]).empty(), v.Route[i].Lost) << "hop " << i;
      if (v.Route[i].Lost) {
        EXPECT_FALSE(v.HopOwners[i]);
      }
    }
  }
}

TEST(VerdictPatterns, ReportLevelWordOnlyWhenEveryRouteEndsOnThePlayersSide) {
  const NetworkFacts facts = patternFacts();
  checker::Report playerSide;
  checker::Report all;
  playerSide.PlayerIP = all.PlayerIP = testing::kPatternPlayerIP;
  const auto sideLabels = testing::playerSidePatterns();
  for (const testing::VerdictPattern& p : testing::verdictPatterns()) {
    all.Servers.push_back(p.Check);
    if (std::find(sideLabels.begin(), sideLabels.end(), p.Label) != sideLabels.end())
      playerSide.Servers.push_back(p.Check);
  }
  ASSERT_EQ(playerSide.Servers.size(), sideLabels.size());
  const ReportDiagnosis side = diagnoseReport(playerSide, facts);
  EXPECT_NE(side.Summary.find("Интернет у игрока работает"), std::string::npos) << side.Summary;
  EXPECT_NE(side.Summary.find("отчёт до нас дошёл"), std::string::npos);
  EXPECT_NE(side.Summary.find("защитное ПО"), std::string::npos);
  EXPECT_EQ(side.Summary.find("Wi-Fi"), std::string::npos);
  EXPECT_EQ(side.PlayerOwner, (IPOwner{64510, "Player \"Home\" ISP"}));
  EXPECT_TRUE(side.OwnersKnown);
  const ReportDiagnosis mixed = diagnoseReport(all, facts);
  EXPECT_TRUE(mixed.Summary.empty()) << mixed.Summary;
  // The same verdicts with and without the others in the report.
  for (std::size_t i = 0; i < all.Servers.size(); ++i)
    EXPECT_EQ(mixed.Targets[i].Sentence,
              diagnoseTarget(all.Servers[i], facts, mixed.PlayerOwner).Sentence);
}

}  // namespace
}  // namespace reportsvc
