// The stream's figures from a recorded stream, and its console lines.
#include <gtest/gtest.h>

#include "probes/quality.h"
#include "probes/quality_figures.h"

namespace checker {
namespace {

// n probes every 20 ms, sent late by lateUs, each answered after rtt with
// the responder's clock at offset + up delay.
StreamRecord stream(std::size_t n, std::int64_t lateUs = 0) {
  StreamRecord r;
  for (std::size_t s = 0; s < n; ++s) {
    // Probe s is planned at s * 20 ms. Lateness goes into the sent time only, so the gap between
    // the two is what the schedule error measures.
    std::int64_t planned = static_cast<std::int64_t>(s) * 20'000;
    r.Sent.push_back({planned, planned + lateUs});
  }
  // Present but with nothing marked, which differs from absent: an unanswered probe now counts as
  // lost on the way up, not as a loss of unknown direction.
  r.Arrivals = protocol::Arrivals{};
  return r;
}

// Needs s below r.Sent.size() and the arrivals present. Example: s = 1 sent at 20'000 with 10'000
// up and 5'000 down is answered at 35'000 on the sender's clock, and the responder notes
// 5'000'030'000.
void answer(StreamRecord& r, std::uint32_t s, std::int64_t upUs, std::int64_t downUs) {
  const std::int64_t offset = 5'000'000'000;  // the responder's clock: any origin
  const std::int64_t sent = r.Sent[s].SentUs;
  r.Answers.push_back({s, sent + upUs + downUs, offset + sent + upUs});
  r.Arrivals->mark(s);
}

TEST(QualityFiguresTest, LossByDirectionFromTheArrivals) {
  StreamRecord r = stream(10);
  for (std::uint32_t s = 0; s < 10; ++s) {
    if (s == 3 || s == 4) continue;  // never reached the responder
    if (s == 7) {                    // reached it, the answer was lost
      r.Arrivals->mark(7);
      continue;
    }
    answer(r, s, 10'000, 10'000);
  }
  // Of 10 probes 7 are answered. 3 and 4 have no mark, so they are lost up; 7 is marked but
  // unanswered, so it is lost down.
  QualityStream q = streamFigures(r);
  EXPECT_EQ(q.Sent, 10);
  EXPECT_EQ(q.Answered, 7);
  EXPECT_EQ(q.LostUp, 2);
  EXPECT_EQ(q.LostDown, 1);
  EXPECT_EQ(q.LostUnknown, 0);
  ASSERT_TRUE(q.RTT);
  EXPECT_EQ(*q.RTT, (QualityRTT{20'000, 20'000, 20'000, 20'000, 20'000}));
  EXPECT_EQ(q.JitterUpUs, 0);
  EXPECT_EQ(q.JitterDownUs, 0);

  // Without the arrivals every loss is of unknown direction; arrivals that
  // deny an answered probe are not believed either.
  StreamRecord unknown = r;
  unknown.Arrivals.reset();
  StreamRecord contradicted = r;
  // This wipes marks of answered probes too. One such contradiction discredits the arrivals as a
  // whole, so the losses of 3, 4 and 7 all become unknown.
  contradicted.Arrivals->Bitmap[0] = 0;
  for (const StreamRecord* record : {&unknown, &contradicted}) {
    QualityStream u = streamFigures(*record);
    EXPECT_EQ(u.LostUnknown, 3);
    EXPECT_EQ(u.LostUp + u.LostDown, 0);
  }
}

TEST(QualityFiguresTest, JitterPerDirectionCancelsTheClockOffset) {
  StreamRecord r = stream(5);
  // Up delays 10, 14, 10, 14, 10 ms: differences of 4 ms each; down 5 ms flat.
  const std::int64_t up[] = {10'000, 14'000, 10'000, 14'000, 10'000};
  // The responder's time minus the sent time contains the clock offset, but the difference between
  // neighbours does not: 5'000'014'000 - 5'000'010'000 = 4'000.
  for (std::uint32_t s = 0; s < 5; ++s) answer(r, s, up[s], 5'000);
  QualityStream q = streamFigures(r);
  EXPECT_EQ(q.JitterUpUs, 4'000);
  EXPECT_EQ(q.JitterDownUs, 0);
  // A lost probe breaks the pairs: only consecutive sequence numbers count.
  StreamRecord gap = stream(3);
  // Probes 0 and 2 differ by 20 ms on the way up, but with 1 missing they are no pair. The jitter
  // is then absent, not 0.
  answer(gap, 0, 10'000, 5'000);
  answer(gap, 2, 30'000, 5'000);
  QualityStream g = streamFigures(gap);
  EXPECT_FALSE(g.JitterUpUs);
  EXPECT_FALSE(g.JitterDownUs);
  EXPECT_EQ(g.LostUp, 1);
}

TEST(QualityFiguresTest, ReorderedDuplicatedAndPercentiles) {
  StreamRecord r = stream(100, 150);
  std::vector<std::uint32_t> order;
  for (std::uint32_t s = 0; s < 100; ++s) order.push_back(s);
  // The times still put 10 before 11: they come back at 211'150 and 232'150. Only their places in
  // Answers are swapped, so the count of reordered answers goes by the order of the list.
  std::swap(order[10], order[11]);  // 10 arrives after 11: one reordered
  for (std::uint32_t s : order) answer(r, s, 1'000 * (s + 1), 0);  // rtt 1..100 ms
  r.Answers.push_back(r.Answers[5]);                               // a repeat
  // Sequence 500 lies past the 100 entries of Sent, so it must be dropped before it is used as an
  // index.
  r.Answers.push_back({500, 1, 1});                                // never sent: ignored
  QualityStream q = streamFigures(r);
  EXPECT_EQ(q.Answered, 100);
  EXPECT_EQ(q.Reordered, 1);
  EXPECT_EQ(q.Duplicated, 1);
  // The round trips are 1 to 100 ms, so each percentile is the value at that rank: the 95th of 100
  // is 95 ms. The repeat of probe 5 does not shift them.
  EXPECT_EQ(*q.RTT, (QualityRTT{1'000, 50'000, 95'000, 99'000, 100'000}));
  EXPECT_EQ(q.ScheduleErrorUs, 150);
  // 100 probes every 20 ms: two seconds of 50.
  ASSERT_EQ(q.Series.size(), 2u);
  // Probes 0 to 49 have round trips of 1 to 50 ms, so the median is the 25th value and the maximum
  // 50 ms. The next second holds 51 to 100 ms, with the median at 75.
  EXPECT_EQ(q.Series[0], (QualitySecond{50, 0, 25'000, 50'000}));
  EXPECT_EQ(q.Series[1], (QualitySecond{50, 0, 75'000, 100'000}));
}

TEST(QualityFiguresTest, NothingAnswered) {
  StreamRecord r = stream(3);
  QualityStream q = streamFigures(r);
  EXPECT_EQ(q.Answered, 0);
  EXPECT_EQ(q.LostUp, 3);
  EXPECT_FALSE(q.RTT);
  EXPECT_FALSE(q.JitterUpUs);
  ASSERT_EQ(q.Series.size(), 1u);
  // A second without answers still has its entry, with zeros for median and maximum, while the RTT
  // of the whole stream is absent.
  EXPECT_EQ(q.Series[0], (QualitySecond{3, 3, 0, 0}));
}

TEST(QualityLinesTest, Cases) {
  QualityReport measured;
  measured.Seconds = 10;
  measured.IntervalMs = 20;
  QualityStream s;
  // 21 of 1000 probes lost print as 2,1%, split into 2,0% up for 20 and 0,1% back for 1.
  s.Sent = 1000;
  s.Answered = 979;
  s.LostUp = 20;
  s.LostDown = 1;
  // Microseconds are rounded to whole milliseconds on the console: 36'200 prints as 36 and 80'400
  // as 80.
  s.RTT = QualityRTT{29'000, 31'000, 36'200, 60'000, 80'400};
  s.JitterUpUs = 3'000;
  s.JitterDownUs = 400;
  measured.Stream = s;
  measured.Hops = {{5, "198.51.100.5", 10, 10, 1, 1}, {6, "198.51.100.6", 10, 8, 1, 1}};
  // The line names this hop with the address found in Hops under the same TTL, here 198.51.100.6.
  measured.LossFromTTL = 6;
  QualityReport clean = measured;
  clean.Stream->LostUp = clean.Stream->LostDown = 0;
  clean.Stream->Answered = 1000;
  // Below a millisecond the jitter keeps one decimal: 250 prints as 0,3, where 3'000 prints as 3.
  clean.Stream->JitterUpUs = 250;
  clean.Stream->JitterDownUs = 100;
  clean.LossFromTTL.reset();
  clean.Seconds = 4;
  QualityReport unknown = measured;
  unknown.Stream->LostUp = 0;
  unknown.Stream->LostDown = 0;
  // The same 21 losses without a direction: the total stays 2,1% and only the split gives way to a
  // note.
  unknown.Stream->LostUnknown = 21;
  unknown.LossFromTTL.reset();
  QualityReport old;
  old.Error = kQualityCannotMeasure;
  QualityReport arrived;
  arrived.Error = kQualityNoUDP;
  // A count of arrivals adds a second line after the error, telling that requests got through and
  // answers did not.
  arrived.UDPArrived = 10;
  struct Case {
    const char* Label;
    QualityReport Quality;
    std::string Lines;
  } cases[] = {
      {"measured", measured,
       "        Качество UDP за 10 с: потери 2,1% (к серверу 2,0%, обратно 0,1%)\n"
       "        Задержка 31/36/80 мс (медиана/95%/макс.), джиттер 3 мс, потери начинаются с "
       "хопа 6 (198.51.100.6)\n"},
      {"cut short, clean", clean,
       "        Качество UDP за 4 с (сокращено: не хватило времени): потери 0%\n"
       "        Задержка 31/36/80 мс (медиана/95%/макс.), джиттер 0,3 мс\n"},
      {"direction unknown", unknown,
       "        Качество UDP за 10 с: потери 2,1% (направление не определено)\n"
       "        Задержка 31/36/80 мс (медиана/95%/макс.), джиттер 3 мс\n"},
      {"old responder", old,
       "        Качество UDP: не измерено (ответчик сервера не умеет измерять качество "
       "(старая версия))\n"},
      {"UDP answers lost on the way back", arrived,
       "        Качество UDP: не измерено (UDP-проверка не прошла)\n"
       "        UDP: сервер получил 10 из 10 запросов — теряются ответы на обратном пути\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(qualityLines(c.Quality, 10), c.Lines);
  }
}

}  // namespace
}  // namespace checker
