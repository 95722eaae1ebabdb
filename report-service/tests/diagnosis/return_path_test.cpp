// The two directions read together: each kind from a route there and a
// route back built by hand.
#include "diagnosis/return_path.h"

#include <gtest/gtest.h>

#include <map>

namespace reportsvc {
namespace {

const IPOwner kPlayerISP{12389, "Player ISP"};
const IPOwner kTransitA{1299, "Transit A"};
const IPOwner kTransitB{3356, "Transit B"};
const IPOwner kHosting{24940, "Hosting"};

const std::map<std::string, IPOwner> kOwners = {
    {"203.0.113.10", kPlayerISP}, {"203.0.113.1", kPlayerISP},   {"198.51.100.1", kTransitA},
    {"198.51.100.2", kTransitA},  {"198.51.100.130", kTransitB}, {"192.0.2.1", kHosting},
    {"192.0.2.10", kHosting},
};

ReturnFacts facts() {
  ReturnFacts f;
  f.OwnerOf = [](const std::string& ip) -> std::optional<IPOwner> {
    auto it = kOwners.find(ip);
    if (it == kOwners.end()) return std::nullopt;
    return it->second;
  };
  f.IsProvider = [](const std::string& ip) { return ip.rfind("192.0.2.", 0) == 0; };
  f.PlayerOwner = kPlayerISP;
  f.PlayerAddress = "203.0.113.10";
  return f;
}

// The player's route: ISP, transit A, hosting, target; reaching it, or
// ending after hop `endsAfter` (1-based).
TargetVerdict forward(std::optional<std::size_t> endsAfter = std::nullopt) {
  TargetVerdict v;
  const std::vector<std::pair<std::string, Segment>> hops = {{"203.0.113.1", Segment::PlayerISP},
                                                             {"198.51.100.1", Segment::Transit},
                                                             {"192.0.2.1", Segment::Provider},
                                                             {"192.0.2.10", Segment::Target}};
  std::size_t count = endsAfter ? *endsAfter : hops.size();
  for (std::size_t i = 0; i < count; ++i) {
    v.Route.push_back({static_cast<std::int64_t>(i + 1), hops[i].first, "", 5, false});
    v.HopSegments.push_back(hops[i].second);
    v.HopOwners.push_back(kOwners.at(hops[i].first));
  }
  v.EndHop = count - 1;
  v.EndSegment = v.HopSegments.back();
  v.End = endsAfter ? RouteEnd::Hop : RouteEnd::Target;
  return v;
}

ReturnRoute back(std::vector<std::string> ips, const std::string& ends) {
  ReturnRoute r;
  std::int64_t ttl = 1;
  for (const std::string& ip : ips)
    r.Hops.push_back({ttl++, ip == "*" ? "" : ip, "", ip == "*" ? 0 : 5, ip == "*"});
  r.Ends = ends;
  return r;
}

TEST(ReturnPathTest, EachKindFromBothDirections) {
  struct Case {
    const char* Name;
    TargetVerdict There;
    std::optional<ReturnRoute> Back;
    ReturnPathKind Kind;
    std::optional<std::int64_t> BreakTTL;
    Segment BreakWhere = Segment::Transit;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {"no return trace",
       forward(),
       std::nullopt,
       ReturnPathKind::NotTraced,
       {},
       {},
       "не трассировался"},
      {"the responder could not trace",
       forward(),
       ReturnRoute{{}, "error", "no socket"},
       ReturnPathKind::NotTraced,
       {},
       {},
       "не трассировался"},
      {"same transit back",
       forward(),
       back({"192.0.2.1", "198.51.100.2", "203.0.113.1", "203.0.113.10"}, "reached"),
       ReturnPathKind::Symmetric,
       {},
       {},
       "одни и те же сети"},
      {"other transit back",
       forward(),
       back({"192.0.2.1", "198.51.100.130", "203.0.113.1", "203.0.113.10"}, "reached"),
       ReturnPathKind::Asymmetric,
       {},
       {},
       "другие транзитные сети"},
      {"back dies in transit", forward(),
       back({"192.0.2.1", "198.51.100.130", "*", "*", "*", "*", "*"}, "silent"),
       ReturnPathKind::BreaksBack, 2, Segment::Transit, "хоп 2, 198.51.100.130 (AS3356 Transit B)"},
      {"back dies in the player's ISP", forward(),
       back({"192.0.2.1", "198.51.100.2", "203.0.113.1", "*", "*"}, "deadline"),
       ReturnPathKind::BreaksBack, 3, Segment::PlayerISP, "хоп 3, 203.0.113.1"},
      {"back silent from its first hop", forward(), back({"*", "*", "*", "*", "*"}, "silent"),
       ReturnPathKind::BreaksBack, 1, Segment::Provider, "первом же хопе"},
      {"there dies in transit, back arrives",
       forward(2),
       back({"192.0.2.1", "198.51.100.2", "203.0.113.1", "203.0.113.10"}, "reached"),
       ReturnPathKind::BreaksThere,
       {},
       {},
       "только на пути к серверу"},
      {"both die in transit A", forward(2),
       back({"192.0.2.1", "198.51.100.2", "*", "*", "*", "*", "*"}, "silent"),
       ReturnPathKind::BreaksBoth, 2, Segment::Transit, "в одной сети: AS1299 Transit A"},
      {"both die, in different networks", forward(2),
       back({"192.0.2.1", "198.51.100.130", "*", "*", "*", "*", "*"}, "silent"),
       ReturnPathKind::BreaksBoth, 2, Segment::Transit, "обратный маршрут на хоп 2"},
  };
  for (const Case& c : cases) {
    ReturnPath path = readReturnPath(c.There, c.Back, facts());
    EXPECT_EQ(returnPathKey(path.Kind), returnPathKey(c.Kind)) << c.Name;
    EXPECT_EQ(path.BreakAt.has_value(), c.BreakTTL.has_value()) << c.Name;
    if (path.BreakAt && c.BreakTTL) {
      EXPECT_EQ(path.BreakAt->TTL, *c.BreakTTL) << c.Name;
      EXPECT_EQ(segmentKey(path.BreakAt->Where), segmentKey(c.BreakWhere)) << c.Name;
    }
    EXPECT_NE(path.Text.find(c.Says), std::string::npos) << c.Name << ": " << path.Text;
  }
}

// A trace asked for and not given says why, but never the management
// endpoint the error names.
TEST(ReturnPathTest, AnUntracedRouteSaysWhyWithoutTheEndpoint) {
  const struct {
    const char* Error;
    const char* Text;
  } cases[] = {
      {"refused: target private",
       "Обратный маршрут не трассировался: ответчик на сервере отказал (target private)."},
      {"connect 192.0.2.21:7790: Connection refused",
       "Обратный маршрут не трассировался: ответчик на сервере недоступен."},
      {"connect 192.0.2.21:7790: timed out",
       "Обратный маршрут не трассировался: ответчик на сервере недоступен."},
      {"answer from 192.0.2.21:7790: none within the deadline",
       "Обратный маршрут не трассировался: ответчик на сервере не ответил вовремя."},
      {"the answer's MAC does not hold",
       "Обратный маршрут не трассировался: ответ ответчика на сервере не прошёл проверку "
       "подлинности."},
      {"no socket", "Обратный маршрут не трассировался."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    const ReturnPath path = readReturnPath(forward(), ReturnRoute{{}, "error", c.Error}, {});
    EXPECT_EQ(path.Kind, ReturnPathKind::NotTraced);
    EXPECT_EQ(path.Text, c.Text);
    EXPECT_EQ(path.Text.find("7790"), std::string::npos);
  }
}

TEST(ReturnPathTest, WithoutOwnersNoAsymmetryIsClaimed) {
  ReturnFacts f = facts();
  f.OwnerOf = nullptr;
  f.PlayerOwner.reset();
  TargetVerdict there = forward();
  for (auto& owner : there.HopOwners) owner.reset();
  ReturnPath path = readReturnPath(
      there, back({"192.0.2.1", "198.51.100.130", "203.0.113.1", "203.0.113.10"}, "reached"), f);
  EXPECT_EQ(path.Kind, ReturnPathKind::Symmetric);
  EXPECT_NE(path.Text.find("не сравнивались"), std::string::npos);
}

}  // namespace
}  // namespace reportsvc
