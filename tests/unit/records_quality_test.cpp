// The target's quality member: the writer's fixed form, the strict reader
// reading back exactly what the writer made, and the shapes it refuses.
#include <gtest/gtest.h>

#include <string>

#include "formats/records.h"

namespace checker {
namespace {

// These values are spelled out again in kHead, so a change here needs the same change there.
// Quality stays unset for each test to fill in.
ServerCheck baseCheck() {
  ServerCheck check;
  check.Name = "A";
  check.Host = "192.0.2.10";
  check.Port = 27015;
  check.ICMP = {true, 30, ""};
  check.TCP = {true, 31, ""};
  check.UDP = {true, 32, ""};
  check.ICMPTrace = {{1, "198.51.100.1", "", 1, false}};
  return check;
}

// Every optional part is set, so every member is written. The counts agree with each other: 489
// answered, 10 lost up and 1 lost down make 500 sent, and the two seconds add up to 500 sent and
// 11 lost.
QualityReport fullQuality() {
  QualityReport q;
  q.Seconds = 10;
  q.IntervalMs = 20;
  QualityStream s;
  s.Sent = 500;
  s.Answered = 489;
  s.LostUp = 10;
  s.LostDown = 1;
  s.LostUnknown = 0;
  s.RTT = QualityRTT{29000, 31000, 36000, 52000, 80000};
  s.JitterUpUs = 2500;
  s.JitterDownUs = 400;
  s.Reordered = 2;
  s.Duplicated = 1;
  s.ScheduleErrorUs = 120;
  s.Series = {{50, 1, 31000, 40000}, {450, 10, 31500, 80000}};
  q.Stream = s;
  q.Hops = {{1, "198.51.100.1", 10, 10, 900, 1200}, {2, "203.0.113.1", 10, 9, 5000, 6000}};
  q.LossFromTTL = 2;
  return q;
}

// Ends inside the server's object, right after icmp_trace. A test appends further members, if any,
// and closes the object, the list and the report with "}]}".
const std::string kHead =
    R"({"timestamp":"t","os":"o","version":"v","player_ip":"p","servers":[{"name":"A",)"
    R"("host":"192.0.2.10","port":27015,"icmp":{"ok":true,"ms":30},"tcp":{"ok":true,"ms":31},)"
    R"("udp":{"ok":true,"ms":32},"icmp_trace":[{"ttl":1,"ip":"198.51.100.1","ms":1}])";

// The four texts are those at the start of kHead; the tests compare whole reports, so they must
// stay the same.
Report reportWith(const ServerCheck& check) {
  Report report;
  report.Timestamp = "t";
  report.OS = "o";
  report.Version = "v";
  report.PlayerIP = "p";
  report.Servers = {check};
  return report;
}

TEST(QualityRecordTest, WrittenAfterEveryOtherMemberInTheFixedOrder) {
  ServerCheck check = baseCheck();
  // Not asked: the bytes of today.
  EXPECT_EQ(writeReport(reportWith(check)), kHead + "}]}");
  check.Quality = fullQuality();
  const std::string written = writeReport(reportWith(check));
  // The comparison is byte for byte, so the order of the members counts as well as their values. A
  // new member of quality has to be added here at its place.
  EXPECT_EQ(written,
            kHead + R"(,"quality":{"seconds":10,"interval_ms":20,"sent":500,"answered":489,)"
                    R"("lost_up":10,"lost_down":1,"lost_unknown":0,)"
                    R"("rtt_us":{"min":29000,"p50":31000,"p95":36000,"p99":52000,"max":80000},)"
                    R"("jitter_up_us":2500,"jitter_down_us":400,"reordered":2,"duplicated":1,)"
                    R"("schedule_error_us":120,"series":[{"sent":50,"lost":1,"p50_us":31000,)"
                    R"("max_us":40000},{"sent":450,"lost":10,"p50_us":31500,"max_us":80000}],)"
                    R"("hops":[{"ttl":1,"ip":"198.51.100.1","sent":10,"answered":10,"p50_us":900,)"
                    R"("max_us":1200},{"ttl":2,"ip":"203.0.113.1","sent":10,"answered":9,)"
                    R"("p50_us":5000,"max_us":6000}],"loss_from_ttl":2}}]})");
  auto read = readReport(written);
  ASSERT_FALSE(read.Err) << read.Err.text();
  // Comparing the whole report catches a field the reader drops, even when the written bytes are
  // right.
  EXPECT_EQ(read.Value, reportWith(check));
}

TEST(QualityRecordTest, MembersThatDoNotApplyAreLeftOut) {
  struct Case {
    const char* Label;
    QualityReport Quality;
    std::string Member;
  };
  // With neither stream nor hops, only the two settings and the error are written. The other two
  // reports start from this one and clear the error, which leaves that member out.
  QualityReport cannot;
  cannot.Seconds = 10;
  cannot.IntervalMs = 20;
  cannot.Error = "ответчик не умеет измерять";
  QualityReport arrived = cannot;
  arrived.Error.clear();
  // Unset and 0 are different states: unset leaves the member out, 0 is written.
  arrived.UDPArrived = 0;  // a measured count, written though 0
  QualityReport noAnswers = cannot;
  noAnswers.Error.clear();
  // A stream that exists but has no answers: its RTT and jitter are unset and left out, while its
  // plain counters are written even when 0.
  noAnswers.Stream = QualityStream{};
  noAnswers.Stream->Sent = 3;
  noAnswers.Stream->LostUnknown = 3;
  noAnswers.Stream->Series = {{3, 3, 0, 0}};
  const Case cases[] = {
      {"could not run", cannot,
       R"({"seconds":10,"interval_ms":20,"error":"ответчик не умеет измерять"})"},
      {"UDP arrivals only", arrived, R"({"seconds":10,"interval_ms":20,"udp_arrived":0})"},
      {"no answers: no round trips, no jitter", noAnswers,
       R"({"seconds":10,"interval_ms":20,"sent":3,"answered":0,"lost_up":0,"lost_down":0,)"
       R"("lost_unknown":3,"reordered":0,"duplicated":0,"schedule_error_us":0,)"
       R"("series":[{"sent":3,"lost":3,"p50_us":0,"max_us":0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    ServerCheck check = baseCheck();
    check.Quality = c.Quality;
    const std::string written = writeReport(reportWith(check));
    // The expected text is kHead, the one quality member and the closing brackets, so a member
    // written in excess fails here too.
    EXPECT_EQ(written, kHead + ",\"quality\":" + c.Member + "}]}");
    auto read = readReport(written);
    ASSERT_FALSE(read.Err) << read.Err.text();
    EXPECT_EQ(read.Value, reportWith(check));
  }
}

TEST(QualityRecordTest, ReaderRefusesBrokenShapes) {
  // Each entry is a complete quality member with something wrong in it: not an object, a setting
  // missing, a number given as text or as a fraction, part of a stream without the rest, a list of
  // the wrong kind, or an entry that lacks a member such as max_us, p99 or ip.
  const char* const kRefused[] = {
      R"("quality":[])",
      R"("quality":{"interval_ms":20})",
      R"("quality":{"seconds":10})",
      R"("quality":{"seconds":"10","interval_ms":20})",
      R"("quality":{"seconds":10.5,"interval_ms":20})",
      // A stream's members come together.
      R"("quality":{"seconds":10,"interval_ms":20,"sent":5})",
      R"("quality":{"seconds":10,"interval_ms":20,"rtt_us":{"min":1,"p50":1,"p95":1,"p99":1,"max":1}})",
      R"("quality":{"seconds":1,"interval_ms":20,"sent":1,"answered":1,"lost_up":0,"lost_down":0,)"
      R"("lost_unknown":0,"reordered":0,"duplicated":0,"schedule_error_us":0,"series":{}})",
      R"("quality":{"seconds":1,"interval_ms":20,"sent":1,"answered":1,"lost_up":0,"lost_down":0,)"
      R"("lost_unknown":0,"reordered":0,"duplicated":0,"schedule_error_us":0,"series":[1]})",
      R"("quality":{"seconds":1,"interval_ms":20,"sent":1,"answered":1,"lost_up":0,"lost_down":0,)"
      R"("lost_unknown":0,"reordered":0,"duplicated":0,"schedule_error_us":0,)"
      R"("series":[{"sent":1,"lost":0,"p50_us":1}]})",
      R"("quality":{"seconds":1,"interval_ms":20,"sent":1,"answered":1,"lost_up":0,"lost_down":0,)"
      R"("lost_unknown":0,"reordered":0,"duplicated":0,"schedule_error_us":0,"series":[],)"
      R"("rtt_us":{"min":1,"p50":1,"p95":1,"max":1}})",
      R"("quality":{"seconds":10,"interval_ms":20,"hops":[{"ttl":1,"sent":1,"answered":1,"p50_us":1,"max_us":1}]})",
      R"("quality":{"seconds":10,"interval_ms":20,"udp_arrived":true})",
      R"("quality":{"seconds":10,"interval_ms":20,"error":5})",
  };
  for (const char* member : kRefused) {
    SCOPED_TRACE(member);
    // The text around the member is well formed. The read at the end of this test uses the same
    // head and closing and succeeds, so a refusal here comes from the quality member.
    auto read = readReport(kHead + "," + member + "}]}");
    EXPECT_TRUE(read.Err);
  }
  // Members of other keys inside it are skipped, as everywhere.
  auto read = readReport(kHead + R"(,"quality":{"seconds":10,"interval_ms":20,"x":[{}]}}]})");
  ASSERT_FALSE(read.Err) << read.Err.text();
  // Asserted before the access below, which would otherwise dereference an empty optional.
  ASSERT_TRUE(read.Value.Servers[0].Quality);
  EXPECT_EQ(read.Value.Servers[0].Quality->Seconds, 10);
}

}  // namespace
}  // namespace checker
