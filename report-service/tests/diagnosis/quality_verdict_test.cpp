// The quality verdict: the streams of tests/quality_patterns.h read by the
// verdicts with the owners of the pattern table, and the edges of calling a
// loss by its binomial interval rather than by its raw share.
#include <gtest/gtest.h>

#include "diagnosis/diagnosis.h"
#include "diagnosis/quality_verdict.h"
#include "diagnosis/target_summary.h"
#include "quality_patterns.h"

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
  return facts;
}

// The summary rows the incident and search queries read keep each
// target's quality kind and the hop where a counted loss begins, as the
// verdict calls them; a target that was not measured keeps neither.
TEST(QualityPatterns, SummaryRowsKeepTheKindAndWhereLossBegins) {
  checker::Report report;
  std::vector<testing::QualityPattern> patterns = testing::qualityPatterns();
  for (const testing::QualityPattern& p : patterns) report.Servers.push_back(p.Check);
  checker::ServerCheck unmeasured = patterns.front().Check;
  unmeasured.Quality.reset();
  report.Servers.push_back(unmeasured);
  const std::vector<TargetSummary> rows = summariseTargets(report);
  ASSERT_EQ(rows.size(), patterns.size() + 1);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    SCOPED_TRACE(patterns[i].Label);
    EXPECT_EQ(rows[i].QualityKind, patterns[i].Kind);
    std::string lossFrom;
    if (patterns[i].LossFromTTL)
      for (const checker::QualityHop& hop : patterns[i].Check.Quality->Hops)
        if (hop.TTL == *patterns[i].LossFromTTL) lossFrom = hop.IP;
    EXPECT_EQ(rows[i].LossFromIP, lossFrom);
  }
  EXPECT_EQ(rows.back().QualityKind, "");
  EXPECT_EQ(rows.back().LossFromIP, "");
}

TEST(QualityPatterns, EachStreamGetsItsVerdict) {
  const NetworkFacts facts = patternFacts();
  const auto playerOwner = facts.Owners->find(*checker::parseIPAddress(testing::kPatternPlayerIP));
  for (const testing::QualityPattern& p : testing::qualityPatterns()) {
    SCOPED_TRACE(p.Label);
    const TargetVerdict v = diagnoseTarget(p.Check, facts, playerOwner);
    ASSERT_TRUE(v.Quality);
    const QualityVerdict& q = *v.Quality;
    EXPECT_EQ(qualityKindKey(q.Kind), p.Kind);
    ASSERT_EQ(q.LossFrom.has_value(), p.LossFromTTL.has_value());
    if (q.LossFrom) {
      EXPECT_EQ(q.LossFrom->TTL, *p.LossFromTTL);
      ASSERT_TRUE(q.LossFrom->Where);
      EXPECT_EQ(segmentKey(*q.LossFrom->Where), p.LossFromSegment.value_or(""));
      ASSERT_EQ(q.LossFrom->Owner.has_value(), p.LossFromASN.has_value());
      if (q.LossFrom->Owner) {
        EXPECT_EQ(q.LossFrom->Owner->ASN, *p.LossFromASN);
      }
    }
    EXPECT_EQ(q.RateLimitedTTLs, p.RateLimited);
    for (const std::string& part : p.Said)
      EXPECT_NE(q.Sentence.find(part), std::string::npos) << part << " in " << q.Sentence;
    for (const std::string& part : p.NeverSaid)
      EXPECT_EQ(q.Sentence.find(part), std::string::npos) << part << " in " << q.Sentence;
    // The reachability verdict is untouched by the stream.
    EXPECT_EQ(kindKey(v.Kind), "reachable");
  }
}

TEST(QualityVerdict, TargetWithoutTheMemberHasNone) {
  checker::ServerCheck check = testing::qualityPatterns().front().Check;
  check.Quality.reset();
  EXPECT_FALSE(diagnoseTarget(check, patternFacts(), std::nullopt).Quality);
}

// Where the interval, not the share, decides; and which way the loss went.
TEST(QualityVerdict, LossIsCalledByItsInterval) {
  struct Case {
    std::int64_t Sent, Up, Down, Unknown;
    QualityKind Kind;
  };
  const Case cases[] = {
      {50, 1, 0, 0, QualityKind::TooFew},        // 2% of 50: could be 0.4%
      {50, 0, 0, 0, QualityKind::Good},          // nothing lost
      {10, 0, 0, 0, QualityKind::TooFew},        // too few probes to say anything
      {1000, 5, 0, 0, QualityKind::Good},        // 0.5% of 1000: under the bar
      {1000, 12, 0, 0, QualityKind::TooFew},     // 1.2%: above the bar, not surely
      {1000, 25, 0, 0, QualityKind::LossUp},     // 2.5%: surely above 1%
      {3000, 0, 60, 0, QualityKind::LossDown},   // 2% of 3000
      {3000, 30, 30, 0, QualityKind::LossBoth},  // 1% each way, 2% in all
      {3000, 60, 60, 0, QualityKind::LossBoth},
      {3000, 0, 0, 60, QualityKind::LossBoth},  // the direction was not learned
      {100, 2, 0, 0, QualityKind::TooFew},      // 2% of 100 still could be under 1%
      {100, 3, 0, 0, QualityKind::LossUp},      // 3% of 100: just enough
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Up) + "/" + std::to_string(c.Down) + "/" +
                 std::to_string(c.Unknown) + " of " + std::to_string(c.Sent));
    checker::QualityReport q;
    q.Stream = testing::qualityStream(c.Sent, c.Up, c.Down);
    q.Stream->LostUnknown = c.Unknown;
    q.Stream->Answered -= c.Unknown;
    EXPECT_EQ(judgeQuality(q, {}).Kind, c.Kind);
  }
}

TEST(QualityVerdict, DelayByMedianOrJitter) {
  struct Case {
    std::int64_t P50Us, JitterUs;
    QualityKind Kind;
    const char* Said;
  };
  const Case cases[] = {
      {21'000, 29'000, QualityKind::Good, "ровная"},
      {21'000, 30'000, QualityKind::Delay, "неровная"},
      {150'000, 2'000, QualityKind::Delay, "высокая"},
      {160'000, 40'000, QualityKind::Delay, "высокая и неровная"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Said);
    checker::QualityReport q;
    q.Stream = testing::qualityStream(500, 0, 0, c.P50Us, c.JitterUs);
    const QualityVerdict v = judgeQuality(q, {});
    EXPECT_EQ(v.Kind, c.Kind);
    EXPECT_NE(v.Sentence.find(c.Said), std::string::npos) << v.Sentence;
  }
  // A router limiting its answers is told apart whatever the verdict.
  {
    checker::QualityReport q;
    q.Stream = testing::qualityStream(500, 0, 0, 21'000, 40'000);
    q.Hops = testing::qualityHops({0, 4, 0, 0, 0});
    const QualityVerdict v = judgeQuality(q, {});
    EXPECT_EQ(v.Kind, QualityKind::Delay);
    EXPECT_EQ(v.RateLimitedTTLs, std::vector<std::int64_t>{2});
    EXPECT_NE(v.Sentence.find("Хоп 2 отвечает не на все запросы"), std::string::npos) << v.Sentence;
  }
  // Only one direction jittery is enough.
  checker::QualityReport q;
  q.Stream = testing::qualityStream(500, 0, 0);
  q.Stream->JitterDownUs = 50'000;
  EXPECT_EQ(judgeQuality(q, {}).Kind, QualityKind::Delay);
}

// The loss begins at the first hop of the lossy run that reaches the last
// probed hop; lossy hops before a clean one only limit their answers.
TEST(QualityVerdict, WhereTheLossBegins) {
  struct Case {
    std::vector<std::int64_t> Lost;  // per TTL 1..5, of 10
    std::optional<std::int64_t> From;
    std::vector<std::int64_t> Limited;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, std::nullopt, {}},
      {{0, 2, 2, 2, 2}, 2, {}},
      {{0, 5, 0, 2, 2}, 4, {2}},  // hop 2 limits, the loss begins at 4
      {{3, 0, 4, 0, 0}, std::nullopt, {1, 3}},
      {{0, 0, 0, 0, 1}, 5, {}},  // only the target loses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::qualityHops(c.Lost).size());
    checker::QualityReport q;
    q.Stream = testing::qualityStream(1000, 30, 0);
    q.Hops = testing::qualityHops(c.Lost);
    std::reverse(q.Hops.begin(), q.Hops.end());  // read in TTL order whatever the report's
    const QualityVerdict v = judgeQuality(q, {});
    EXPECT_EQ(v.LossFrom ? std::optional(v.LossFrom->TTL) : std::nullopt, c.From);
    EXPECT_EQ(v.RateLimitedTTLs, c.Limited);
    // Named by its address even off the traced route, with no segment.
    if (v.LossFrom) {
      EXPECT_FALSE(v.LossFrom->IP.empty());
      EXPECT_FALSE(v.LossFrom->Where);
    }
  }
}

TEST(QualityVerdict, NotMeasured) {
  checker::QualityReport q;
  EXPECT_EQ(judgeQuality(q, {}).Kind, QualityKind::NotMeasured);
  EXPECT_NE(judgeQuality(q, {}).Sentence.find("время"), std::string::npos);
  q.Stream = checker::QualityStream{};  // ran, sent nothing
  q.Error = "нет ответа";
  const QualityVerdict v = judgeQuality(q, {});
  EXPECT_EQ(v.Kind, QualityKind::NotMeasured);
  EXPECT_NE(v.Sentence.find("(нет ответа)"), std::string::npos) << v.Sentence;
}

}  // namespace
}  // namespace reportsvc
