// The game port's quality: a paced stream of authenticated UDP probes to the
// responder, the arrivals question over TCP that tells each loss's
// direction, and the console lines of the result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "formats/records.h"
#include "platform/console.h"
#include "target/deadline.h"

namespace checker {

// The texts of a quality member's error.
inline constexpr const char kQualityCannotMeasure[] =
    "ответчик сервера не умеет измерять качество (старая версия)";
inline constexpr const char kQualityNoTime[] = "не хватило времени на измерение";
inline constexpr const char kQualityNoUDP[] = "UDP-проверка не прошла";
inline constexpr const char kQualityNoSocket[] = "не удалось открыть UDP-сокет";

// What the stream takes beyond its seconds: the wait for its last answers
// and the arrivals question. A stream is cut to the whole seconds the
// deadline leaves after them.
inline constexpr Duration kQualityAnswerWait = std::chrono::seconds(1);
inline constexpr Duration kQualityArrivalsTimeout = std::chrono::seconds(3);

// The per-hop rounds run over the stream's window beside it (a later part
// fills them in); they get the window's end.
using HopRounds = std::function<std::vector<QualityHop>(TimePoint until)>;

// Runs the stream the list asked for against the responder at host:port
// (after a successful UDP handshake), cut short when deadline leaves less
// time than asked. Never fails: what went wrong is in Error.
QualityReport measureQuality(const Deadline& deadline, const std::string& host, std::int64_t port,
                             const QualityAsk& ask, std::span<const std::uint8_t> sharedKey,
                             const HopRounds& hopRounds = {});

// When the UDP handshake failed but TCP passed: sends kArrivalProbes quality
// requests and asks over TCP how many the responder saw. The report holds
// the asked seconds and interval, the error kQualityNoUDP, and udp_arrived
// when the responder could tell.
inline constexpr int kArrivalProbes = 10;
QualityReport checkUDPArrivals(const Deadline& deadline, const std::string& host, std::int64_t port,
                               const QualityAsk& ask, std::span<const std::uint8_t> sharedKey);

// The one or two console lines of a measured target, after its check block.
std::string qualityLines(const QualityReport& quality, std::int64_t askedSeconds);

}  // namespace checker
