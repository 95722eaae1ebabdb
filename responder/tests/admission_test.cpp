// The connection admission rules, without sockets: the two caps, the cap
// log's once-per-episode rule, the caps fitted to a descriptor limit, and
// the shedding steps.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "admission.h"
#include "prefix_of_text.h"

namespace responder {
namespace {

using testing::prefix;
using Verdict = ConnectionAdmission::Verdict;

TEST(ConnectionAdmission, CapsPerSourceAndInAll) {
  ConnectionAdmission admission({3, 2});
  const SourcePrefix a = prefix("192.0.2.1");
  const SourcePrefix sameAsA = prefix("192.0.2.200");  // the same /24
  const SourcePrefix b = prefix("198.51.100.1");
  const SourcePrefix c = prefix("2001:db8::1");
  EXPECT_EQ(admission.admit(a), Verdict::Admitted);
  EXPECT_EQ(admission.admit(sameAsA), Verdict::Admitted);
  EXPECT_EQ(admission.admit(a), Verdict::AtSourceCap);
  EXPECT_EQ(admission.openFrom(a), 2u);
  EXPECT_EQ(admission.admit(b), Verdict::Admitted);
  // Full: the cap in all comes first, whatever the source.
  EXPECT_EQ(admission.admit(c), Verdict::AtCapFirst);
  EXPECT_EQ(admission.admit(c), Verdict::AtCap);
  EXPECT_EQ(admission.admit(a), Verdict::AtCap);
  EXPECT_EQ(admission.open(), 3u);
  EXPECT_EQ(admission.openFrom(c), 0u);

  // Below the cap again is told once, on the release that makes room.
  EXPECT_TRUE(admission.release(b));
  EXPECT_EQ(admission.admit(c), Verdict::Admitted);
  EXPECT_EQ(admission.admit(c), Verdict::AtCapFirst);  // a new episode
  EXPECT_TRUE(admission.release(a));
  EXPECT_FALSE(admission.release(a));
  EXPECT_EQ(admission.openFrom(a), 0u);
  EXPECT_EQ(admission.admit(a), Verdict::Admitted);
}

TEST(ConnectionAdmission, ReleasingWhatWasNotAdmittedChangesNothing) {
  ConnectionAdmission admission({1, 1});
  const SourcePrefix a = prefix("192.0.2.1");
  const SourcePrefix b = prefix("198.51.100.1");
  EXPECT_FALSE(admission.release(a));
  EXPECT_EQ(admission.admit(a), Verdict::Admitted);
  EXPECT_EQ(admission.admit(b), Verdict::AtCapFirst);
  // b's refused connection closing must not free a's slot.
  EXPECT_FALSE(admission.release(b));
  EXPECT_EQ(admission.open(), 1u);
  EXPECT_EQ(admission.admit(b), Verdict::AtCap);
}

TEST(FitCaps, Cases) {
  struct Case {
    const char* Label;
    ConnectionCaps Wanted;
    std::size_t Limit;
    bool Unlimited;
    std::size_t Reserved;
    bool Fails;
    ConnectionCaps Fitted;
  };
  const Case cases[] = {
      {"no limit", {1000, 10}, 0, true, 20, false, {1000, 10}},
      {"fits exactly", {1000, 10}, 1020, false, 20, false, {1000, 10}},
      {"one short", {1000, 10}, 1019, false, 20, false, {999, 9}},
      {"half", {1000, 10}, 520, false, 20, false, {500, 5}},
      {"share rounds down to at least 1", {1000, 10}, 70, false, 20, false, {50, 1}},
      {"one left", {1000, 10}, 21, false, 20, false, {1, 1}},
      {"nothing left", {1000, 10}, 20, false, 20, true, {}},
      {"below the reserve", {1000, 10}, 5, false, 20, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto fitted = fitCaps(c.Wanted, c.Limit, c.Unlimited, c.Reserved);
    ASSERT_EQ(fitted.Err.failed(), c.Fails) << fitted.Err.text();
    if (c.Fails) continue;
    EXPECT_EQ(fitted.Value.Max, c.Fitted.Max);
    EXPECT_EQ(fitted.Value.PerSource, c.Fitted.PerSource);
  }
}

// The steps shedConnection takes, in order, and what each answers.
struct FakeSteps {
  bool Held = true;
  int AcceptResult = 0;
  bool SpareBack = true;
  std::vector<std::string> Done;
  SheddingSteps steps() {
    return {[this] { return Held; },
            [this] {
              Done.push_back("release");
              Held = false;
            },
            [this] {
              Done.push_back("take");
              Held = SpareBack;
            },
            [this] {
              // The spare's room is what lets the accept succeed.
              Done.push_back(Held ? "accept while held" : "accept");
              return AcceptResult;
            }};
  }
};

TEST(ShedConnection, Cases) {
  struct Case {
    const char* Label;
    bool Held;
    int AcceptResult;
    Shed Expected;
    std::vector<std::string> Done;
  };
  const std::vector<std::string> full = {"release", "accept", "take"};
  const Case cases[] = {
      {"one waiting", true, 0, Shed::Closed, full},
      {"none waiting", true, EAGAIN, Shed::NoneWaiting, full},
      {"none waiting (EWOULDBLOCK)", true, EWOULDBLOCK, Shed::NoneWaiting, full},
      {"still out of descriptors", true, EMFILE, Shed::Failed, full},
      {"no spare to give up", false, 0, Shed::Failed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    FakeSteps fake;
    fake.Held = c.Held;
    fake.AcceptResult = c.AcceptResult;
    EXPECT_EQ(shedConnection(fake.steps()), c.Expected);
    EXPECT_EQ(fake.Done, c.Done);
    // The spare is held again after every attempt that gave it up.
    if (!c.Done.empty()) {
      EXPECT_TRUE(fake.Held);
    }
  }
}

}  // namespace
}  // namespace responder
