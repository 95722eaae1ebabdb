// One trace from this host towards a target, hop by hop with TTL-limited
// echo requests (no privileges needed), and its answer text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ttl_echo.h"

namespace responder {

struct TraceHop {
  int TTL = 0;
  std::optional<std::uint32_t> IP;                  // who answered first, if anyone did
  std::vector<std::optional<double>> Milliseconds;  // one per probe; empty when lost
  int Lost = 0;
};

struct TraceResult {
  std::uint32_t Target = 0;
  std::vector<TraceHop> Hops;
  // "reached": the target answered; "hop_limit": the hops ran out;
  // "silent": several hops in a row answered nothing; "deadline": the
  // request's time ran out; "error": a probe could not be sent.
  std::string Ends;
  std::string Error;
};

struct TraceSettings {
  int MaxHops = 30;
  int Probes = 3;
  std::chrono::milliseconds ProbeTimeout{1000};
  std::chrono::milliseconds Deadline{20000};  // the whole trace
  int SilentHops = 5;                         // in a row, then it stops
};

// Runs the trace; stops early when stop becomes true (the responder is
// shutting down) as if the deadline had come.
TraceResult traceTo(checker::platform::TTLEcho& echo, std::uint32_t target,
                    const TraceSettings& settings, const std::atomic<bool>& stop);

// The answer as JSON: {"target","hops":[{"ttl","ip","ms":[..],"lost"}],"ends","error"}.
// Never longer than maxBytes: hops are dropped from the end (and ends says
// "truncated") until it fits.
std::string traceJSON(const TraceResult& result, std::size_t maxBytes);

std::string ipv4Text(std::uint32_t address);

}  // namespace responder
