// Quality streams a support engineer meets, each with the quality verdict
// it must get, on the networks of verdict_patterns.h: the route player's
// home router, the player's ISP (198.51.100.1, AS64510), transit
// (192.0.2.1), the hosting's edge and the target. Each pattern checks a
// port of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/records.h"
#include "verdict_patterns.h"

namespace reportsvc::testing {

struct QualityPattern {
  std::string Label;
  checker::ServerCheck Check;
  std::string Kind;
  std::optional<std::int64_t> LossFromTTL;  // the hop `loss_from` names
  std::optional<std::string> LossFromSegment;
  std::optional<std::int64_t> LossFromASN;
  std::vector<std::int64_t> RateLimited;  // hops greyed as limiting ICMP
  std::vector<std::string> Said;          // parts the sentence holds
  std::vector<std::string> NeverSaid;     // parts it must not hold
};

// A stream of `sent` probes, `up` lost on the way, `down` on the way back,
// round trips around `p50Us`, jitter `jitterUs` both ways.
inline checker::QualityStream qualityStream(std::int64_t sent, std::int64_t up, std::int64_t down,
                                            std::int64_t p50Us = 21'000,
                                            std::int64_t jitterUs = 1'500) {
  checker::QualityStream s;
  s.Sent = sent;
  s.LostUp = up;
  s.LostDown = down;
  s.Answered = sent - up - down;
  s.RTT = checker::QualityRTT{p50Us - 3'000, p50Us, p50Us + 4 * jitterUs, p50Us + 8 * jitterUs,
                              p50Us + 10 * jitterUs};
  s.JitterUpUs = jitterUs;
  s.JitterDownUs = jitterUs;
  // Losses spread over the seconds, as a steady loss would be.
  const std::int64_t seconds = 10;
  const std::int64_t lost = up + down;
  for (std::int64_t i = 0; i < seconds; ++i) {
    const std::int64_t lostHere = lost * (i + 1) / seconds - lost * i / seconds;
    s.Series.push_back({sent / seconds, lostHere, p50Us + (i % 3) * 1000, p50Us + 10 * jitterUs});
  }
  return s;
}

// The hops of the route probed once a second for 10 seconds; `lost` holds,
// per TTL 1..5, the echoes of 10 that went unanswered.
inline std::vector<checker::QualityHop> qualityHops(std::vector<std::int64_t> lost) {
  const std::vector<std::string> ips = {"192.168.1.1", "198.51.100.1", "192.0.2.1", "203.0.113.1",
                                        "203.0.113.10"};
  std::vector<checker::QualityHop> hops;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const std::int64_t ttl = static_cast<std::int64_t>(i) + 1;
    const std::int64_t missed = i < lost.size() ? lost[i] : 0;
    hops.push_back({ttl, ips[i], 10, 10 - missed, 4'000 + ttl * 4'000, 9'000 + ttl * 4'000});
  }
  return hops;
}

inline checker::ServerCheck measuredTarget(std::string name, std::int64_t port,
                                           std::optional<checker::QualityStream> stream,
                                           std::vector<checker::QualityHop> hops,
                                           std::string error = "") {
  const checker::ProtoResult ok{true, 21, ""};
  checker::ServerCheck check =
      patternTarget(std::move(name), ok, ok, ok,
                    {at(1, "192.168.1.1", "router.lan"), at(2, "198.51.100.1", "bras.isp.example"),
                     at(3, "192.0.2.1", "core.transit.example"),
                     at(4, "203.0.113.1", "edge.hosting.example"), at(5, "203.0.113.10")});
  check.Port = port;
  checker::QualityReport q;
  q.Seconds = 10;
  q.IntervalMs = 20;
  q.Stream = std::move(stream);
  q.Hops = std::move(hops);
  if (const auto from = [&]() -> std::optional<std::int64_t> {
        // As the checker finds it: the lossy run that ends the route.
        if (q.Hops.empty() || q.Hops.back().Answered == q.Hops.back().Sent) return std::nullopt;
        std::size_t first = q.Hops.size() - 1;
        while (first > 0 && q.Hops[first - 1].Answered < q.Hops[first - 1].Sent) --first;
        return q.Hops[first].TTL;
      }())
    q.LossFromTTL = from;
  q.Error = std::move(error);
  check.Quality = std::move(q);
  return check;
}

inline std::vector<QualityPattern> qualityPatterns() {
  const std::vector<std::string> fault = {"теряются", "неисправност", "потери начинаются"};
  return {
      {"clean stream",
       measuredTarget("Quality clean", 28001, qualityStream(500, 0, 0), qualityHops({})),
       "good",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"ровная", "потеряно пакетов — 0 из 500", "медиана 21 мс"},
       fault},
      {"3% lost on the way up, from the player's ISP on",
       measuredTarget("Quality loss up", 28002, qualityStream(500, 15, 0),
                      qualityHops({0, 1, 1, 1, 1})),
       "loss_up",
       2,
       "player_isp",
       64510,
       {},
       {"по пути к серверу", "15 из 500 (3%)", "с хопа 2 — 198.51.100.1 (bras.isp.example",
        "в сети провайдера игрока", "держатся до самого сервера"},
       {"обратном пути"}},
      {"3% lost on the way back",
       measuredTarget("Quality loss down", 28003, qualityStream(500, 0, 15), qualityHops({})),
       "loss_down",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"на обратном пути к игроку", "15 из 500 (3%)"},
       {"по пути к серверу", "потери начинаются"}},
      {"a middle hop drops its answers, nothing after it does",
       measuredTarget("Quality middle hop", 28004, qualityStream(500, 0, 0),
                      qualityHops({0, 0, 6, 0, 0})),
       "icmp_limit_only",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {3},
       {"ровная", "Хоп 3", "ограничивает свои ответы на ICMP", "это не неисправность"},
       {"теряются", "потери начинаются"}},
      {"1 lost of 50",
       measuredTarget("Quality one of fifty", 28005, qualityStream(50, 1, 0), qualityHops({})),
       "too_few",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"слишком короткий", "потеряно пакетов — 1 из 50"},
       {"2%", "теряются"}},
      {"high jitter",
       measuredTarget("Quality jitter", 28006, qualityStream(500, 0, 0, 40'000, 45'000),
                      qualityHops({})),
       "delay",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"Заметных потерь нет", "неровная", "джиттер к серверу 45 мс"},
       {"теряются", "высокая"}},
      {"the responder cannot measure",
       measuredTarget("Quality not measured", 28007, std::nullopt, {},
                      "ответчик не поддерживает замер качества"),
       "not_measured",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {"не измерено", "ответчик не поддерживает замер качества"},
       {"ровная", "теряются"}},
  };
}

}  // namespace reportsvc::testing
