/*
 * Measures a UDP path with a paced stream of numbered probes, or sends a short series when only
 * their arrival matters, and formats the outcome for the console. In measureQuality the calling
 * thread sends and fills record.Sent while the receiver thread fills record.Answers; the join must
 * come before streamFigures reads them. The session key links the datagrams to the TCP question
 * that follows, so askArrivals has to run after the sending and with the same key. Failures are
 * stored as text in the report, which qualityLines prints in place of figures.
 */
#include "probes/quality.h"

#include <atomic>
#include <future>
#include <thread>

#include "base/text.h"
#include "formats/protocol.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "platform/precise_timer.h"
#include "probes/hop_rounds.h"
#include "probes/quality_figures.h"
#include "target/host_text.h"

namespace checker {

namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::microseconds;

std::int64_t microsecondsBetween(TimePoint from, TimePoint to) {
  return duration_cast<microseconds>(to - from).count();
}

// Sequence numbers start at 0 in every run, so a new random key is what keeps one run's arrivals
// apart from another's.
protocol::SessionKey freshSession() {
  protocol::SessionKey key{};
  platform::randomBytes(key);
  return key;
}

// Asks the responder over TCP which sequence numbers of session arrived.
std::optional<protocol::Arrivals> askArrivals(const std::string& host, std::uint16_t port,
                                              const protocol::SessionKey& session,
                                              std::span<const std::uint8_t> sharedKey,
                                              TimePoint until) {
  // The same time limit covers connecting, writing the request and reading the answer.
  auto connection = platform::connectTCP(host, port, until);
  if (connection.Err) return std::nullopt;
  connection.Value->setDeadline(until);
  protocol::ArrivalsRequest request = protocol::BuildArrivalsRequest(session);
  if (connection.Value->writeAll(request)) return std::nullopt;
  std::array<std::uint8_t, protocol::kArrivalsAnswerSize> buffer{};
  std::size_t received = 0;
  // TCP may deliver the fixed-size answer in pieces, so reading goes on until the buffer is full.
  // A connection closed before that yields nothing, and no partial answer is parsed.
  while (received < buffer.size()) {
    auto got = connection.Value->readSome(std::span(buffer).subspan(received));
    if (got.Err || got.Value == 0) return std::nullopt;
    received += got.Value;
  }
  auto parsed = protocol::ParseArrivalsAnswer(buffer, sharedKey, session);
  if (parsed.Err) return std::nullopt;
  return parsed.Value;
}

QualityReport asked(const QualityAsk& ask) {
  QualityReport report;
  report.Seconds = ask.Seconds;
  report.IntervalMs = ask.IntervalMs;
  return report;
}

std::string percentText(std::int64_t part, std::int64_t whole) {
  if (whole <= 0 || part == 0) return "0%";
  // Rounds to the nearest tenth: 1 of 300 gives (1000 + 150) / 300 = 3, printed as "0,3%". A loss
  // too small for a tenth prints "0,0%", which stays distinct from the plain "0%" of no loss.
  std::int64_t tenths = (part * 1000 + whole / 2) / whole;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + "%";
}

// Whole milliseconds, with a tenth below 10 ms.
std::string msText(std::int64_t us) {
  // 12,600 us prints as "13", 1,240 us as "1,2" and 2,000 us as "2". Just under the limit, 9,960
  // us rounds to 100 tenths and prints as "10".
  if (us >= 10'000) return std::to_string((us + 500) / 1000);
  std::int64_t tenths = (us + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10) {
    text += ',';
    text += std::to_string(tenths % 10);
  }
  return text;
}

}  // namespace

QualityReport measureQuality(const Deadline& deadline, const std::string& host, std::int64_t port,
                             const QualityAsk& ask, std::span<const std::uint8_t> sharedKey,
                             const HopRounds& hopRounds) {
  QualityReport report = asked(ask);
  if (!isProbeableHost(host) || port < 1 || port > 65535) {
    report.Error = kQualityNoSocket;
    return report;
  }
  Clock& clock = deadline.clock();
  // A margin for connecting and for the work after the stream.
  const Duration overhead = kQualityAnswerWait + kQualityArrivalsTimeout + 1s;
  const auto room = std::chrono::floor<std::chrono::seconds>(deadline.remaining() - overhead);
  // The overhead is 1 + 3 + 1 = 5 s, so with 12.7 s remaining the room is 7.7 s, floored to 7, and
  // a 10 s request is cut to 7.
  const std::int64_t seconds = std::min<std::int64_t>(ask.Seconds, room.count());
  if (seconds < 1) {
    report.Seconds = 0;
    report.Error = kQualityNoTime;
    return report;
  }
  report.Seconds = seconds;
  const auto portNumber = static_cast<std::uint16_t>(port);
  auto socket = platform::connectUDP(host, portNumber, clock.now() + 5s);
  if (socket.Err) {
    report.Error = kQualityNoSocket;
    return report;
  }

  const Duration interval = std::chrono::milliseconds(ask.IntervalMs);
  // Ten seconds at an interval of 20 ms make 500 probes, unless kMaxQualityProbes is lower. The
  // division relies on IntervalMs being above zero.
  const std::size_t count = std::min<std::size_t>(
      static_cast<std::size_t>(seconds * 1000 / ask.IntervalMs), protocol::kMaxQualityProbes);
  const protocol::SessionKey session = freshSession();
  std::unique_ptr<platform::PreciseTimer> timer = platform::openPreciseTimer();

  StreamRecord record;
  record.Sent.reserve(count);
  // The 16 extra places are only a reservation for duplicate answers, not a limit.
  record.Answers.reserve(count + 16);
  const TimePoint start = clock.now() + 20ms;  // room for the receiver to start waiting
  const TimePoint lastPlanned = start + interval * static_cast<int>(count - 1);
  // The wait counts from the last planned send: 500 probes at 20 ms end at 9.98 s, so answers are
  // taken until 10.98 s after start.
  const TimePoint answersUntil = lastPlanned + kQualityAnswerWait;
  socket.Value->setDeadline(answersUntil);

  // The receiver has the socket's reads to itself, so every answer is timed
  // as it arrives and never waits behind a send.
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    std::array<std::uint8_t, 256> buffer{};
    std::vector<bool> answered(count, false);
    std::size_t distinct = 0;
    while (clock.now() < answersUntil) {
      auto got = socket.Value->receive(buffer);
      // Taken before parsing, so the time spent checking the answer is not counted as network
      // delay.
      const TimePoint at = clock.now();
      if (got.Err) continue;  // a timeout ends the loop; an ICMP error is one lost probe
      auto echo = protocol::ParseQualityAnswer(
          std::span<const std::uint8_t>(buffer.data(), got.Value), sharedKey, session);
      if (echo.Err) continue;
      const std::uint32_t sequence = echo.Value.Probe.Sequence;
      record.Answers.push_back({sequence, microsecondsBetween(start, at),
                                static_cast<std::int64_t>(echo.Value.ReceivedUs)});
      // Duplicates stay in record.Answers but count once here: answers 0, 1, 1 make distinct 2.
      // Without this, a duplicate could stand in for a lost probe and end the receiver too early.
      if (sequence < count && !answered[sequence]) {
        answered[sequence] = true;
        ++distinct;
      }
      // The sender stores the final sent before it clears sending, and this reads them in the
      // opposite order, so the count compared is the final one. With a probe lost the two never
      // match, and the loop runs until answersUntil.
      if (!sending.load() && distinct == sent.load()) break;
    }
  });

  // Without a hopRounds function the future stays invalid, which is why it is tested with valid()
  // before get().
  auto hops = hopRounds ? std::async(std::launch::async, hopRounds, answersUntil)
                        : std::future<std::vector<QualityHop>>();

  for (std::size_t sequence = 0; sequence < count; ++sequence) {
    // Each send is planned from start, so a late wake-up does not add up: probe 3 at 20 ms is due
    // at 60 ms however late probe 2 went out.
    const TimePoint planned = start + interval * static_cast<int>(sequence);
    timer->sleepUntil(planned);
    const TimePoint now = clock.now();
    // The elapsed time is clamped at zero because the field is unsigned, and a wake-up just before
    // start would otherwise become a huge number.
    protocol::QualityRequest request = protocol::BuildQualityRequest(
        {session, static_cast<std::uint32_t>(sequence),
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, microsecondsBetween(start, now)))});
    // Every send time is measured, never taken from the plan.
    record.Sent.push_back({microsecondsBetween(start, planned), microsecondsBetween(start, now)});
    socket.Value->send(request);  // a failed send is a probe lost on the way up
    sent.store(sequence + 1);
  }
  sending.store(false);
  receiver.join();
  if (hops.valid()) report.Hops = hops.get();

  // A missing arrivals answer does not fail the measurement by itself; the report is given up only
  // when no probe was answered either.
  record.Arrivals = askArrivals(host, portNumber, session, sharedKey,
                                deadline.derive(kQualityArrivalsTimeout).when());
  QualityStream stream = streamFigures(record);
  // Nothing came back and the responder cannot tell what arrived: it has
  // not the stream's opcodes (or is gone). That is not a path losing
  // everything.
  if (stream.Answered == 0 && !record.Arrivals) {
    report.Error = kQualityCannotMeasure;
    report.Hops.clear();
    return report;
  }
  report.Stream = std::move(stream);
  report.LossFromTTL = lossFromTTL(report.Hops);
  return report;
}

QualityReport checkUDPArrivals(const Deadline& deadline, const std::string& host, std::int64_t port,
                               const QualityAsk& ask, std::span<const std::uint8_t> sharedKey) {
  QualityReport report = asked(ask);
  // Set first so that each early return carries it. It also stays when the arrivals are known, as
  // this report never has a Stream and qualityLines prints the error for such reports.
  report.Error = kQualityNoUDP;
  if (!isProbeableHost(host) || port < 1 || port > 65535) return report;
  Clock& clock = deadline.clock();
  if (deadline.remaining() < kQualityArrivalsTimeout + 2s) return report;
  const auto portNumber = static_cast<std::uint16_t>(port);
  auto socket = platform::connectUDP(host, portNumber, clock.now() + 5s);
  if (socket.Err) return report;
  socket.Value->setDeadline(deadline.derive(5s).when());
  const protocol::SessionKey session = freshSession();
  for (int sequence = 0; sequence < kArrivalProbes; ++sequence) {
    // Nine pauses of 100 ms and the final 500 ms make 1.4 s, spent before the arrivals question
    // gets its own timeout.
    if (sequence > 0) clock.sleepFor(100ms);
    socket.Value->send(
        protocol::BuildQualityRequest({session, static_cast<std::uint32_t>(sequence), 0}));
  }
  // Anything still on its way up has this long to arrive.
  clock.sleepFor(500ms);
  auto arrivals = askArrivals(host, portNumber, session, sharedKey,
                              deadline.derive(kQualityArrivalsTimeout).when());
  // UDPArrived stays unset here, which differs from zero: zero prints that packets do not reach
  // the server, while unset prints no arrivals line.
  if (!arrivals) return report;
  std::int64_t seen = 0;
  for (int s = 0; s < kArrivalProbes; ++s) seen += arrivals->arrived(static_cast<std::uint32_t>(s));
  report.UDPArrived = seen;
  return report;
}

std::string qualityLines(const QualityReport& q, std::int64_t askedSeconds) {
  const std::string indent = "        ";
  std::string head = indent + "Качество UDP";
  if (!q.Stream) {
    std::string line = head + ": не измерено (" + neutralise(q.Error) + ")\n";
    if (q.UDPArrived) {
      line += indent + "UDP: сервер получил " + std::to_string(*q.UDPArrived) + " из " +
              std::to_string(kArrivalProbes) + " запросов — " +
              (*q.UDPArrived == 0 ? "пакеты не доходят до сервера\n"
                                  : "теряются ответы на обратном пути\n");
    }
    return line;
  }
  const QualityStream& s = *q.Stream;
  std::string line = head + " за " + std::to_string(q.Seconds) + " с";
  if (q.Seconds < askedSeconds) line += " (сокращено: не хватило времени)";
  const std::int64_t lost = s.LostUp + s.LostDown + s.LostUnknown;
  line += ": потери " + percentText(lost, s.Sent);
  if (lost > 0) {
    // The split is shown only when every loss has a known direction. With 3 lost up and 1 lost
    // down of 200 sent, the total is 2,0%, split into 1,5% and 0,5%.
    if (s.LostUnknown == 0) {
      line += " (к серверу " + percentText(s.LostUp, s.Sent) + ", обратно " +
              percentText(s.LostDown, s.Sent) + ")";
    } else {
      line += " (направление не определено)";
    }
  }
  line += "\n";
  std::string second = indent;
  if (s.RTT) {
    second += "Задержка " + msText(s.RTT->P50) + "/" + msText(s.RTT->P95) + "/" +
              msText(s.RTT->Max) + " мс (медиана/95%/макс.)";
  } else {
    second += "Ответов нет";
  }
  // Needs both directions and shows the worse one.
  if (s.JitterUpUs && s.JitterDownUs)
    second += ", джиттер " + msText(std::max(*s.JitterUpUs, *s.JitterDownUs)) + " мс";
  if (q.LossFromTTL) {
    std::string address;
    // LossFromTTL is a TTL and not an index; hops without an address are left out of the list, so
    // the two can differ.
    for (const QualityHop& hop : q.Hops)
      if (hop.TTL == *q.LossFromTTL) address = hop.IP;
    second += ", потери начинаются с хопа " + std::to_string(*q.LossFromTTL);
    if (!address.empty()) second += " (" + neutralise(address) + ")";
  }
  return line + second + "\n";
}

}  // namespace checker
