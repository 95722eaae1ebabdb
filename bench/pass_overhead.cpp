// The checker's own work in one pass, beside the network's time: a pass over
// 50 targets spends seconds waiting on the network, so everything measured
// here should stay in the microseconds-to-low-milliseconds range.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "console/console.h"
#include "formats/records.h"
#include "trace/decode.h"
#include "trace/parse.h"

namespace {

using namespace checker;

std::vector<HopInfo> route(int hops) {
  std::vector<HopInfo> out;
  for (int i = 1; i <= hops; ++i)
    out.push_back({i, "198.51.100." + std::to_string(i), "core" + std::to_string(i) + ".example",
                   i * 3, i % 7 == 0});
  return out;
}

Report passReport(int targets) {
  Report report = reportTemplate();
  report.Timestamp = "2026-12-16T10:00:00+03:00";
  report.PlayerIP = "203.0.113.5";
  for (int i = 0; i < targets; ++i) {
    ServerCheck check{"Сервер <" + std::to_string(i) + ">",
                      "192.0.2." + std::to_string(i % 250),
                      27015 + i,
                      {true, 12, ""},
                      {false, 0, "нет ответа"},
                      {true, 3, ""},
                      route(20),
                      {},
                      {},
                      {}};
    check.TCPTrace = check.ICMPTrace;
    report.Servers.push_back(check);
  }
  return report;
}

// Every document of a 50-target pass: the create and 49 updates, each with
// all checks so far.
void BM_WriteReportsOfAPass(benchmark::State& state) {
  Report full = passReport(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    Report report = full;
    for (std::size_t n = 1; n <= full.Servers.size(); ++n) {
      report.Servers.assign(full.Servers.begin(), full.Servers.begin() + n);
      std::string body = writeReport(report);
      bytes += body.size();
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteReportsOfAPass)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ReadServerList(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < state.range(0); ++i) {
    if (i) body += ",";
    body += R"({"name":"Server )" + std::to_string(i) + R"(","host":"192.0.2.)" +
            std::to_string(i % 250) + R"(","ports":[27015,27016,7777]})";
  }
  body += "]";
  for (auto _ : state) benchmark::DoNotOptimize(readServerList(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
}
BENCHMARK(BM_ReadServerList)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

std::string fixture(const char* name) {
  std::ifstream in(std::string(CHECKER_BENCH_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One target's trace output: decoded from code page 866, then parsed.
void BM_DecodeAndParseRussianTrace(benchmark::State& state) {
  std::string raw = fixture("trace_windows_russian_cp866.txt");
  if (raw.empty()) state.SkipWithError("fixture missing");
  for (auto _ : state) benchmark::DoNotOptimize(parseTraceLines(fixEncoding(raw)));
}
BENCHMARK(BM_DecodeAndParseRussianTrace)->Unit(benchmark::kMicrosecond);

void BM_SummaryOfAPass(benchmark::State& state) {
  Report report = passReport(50);
  for (auto _ : state) {
    StringOutput out;
    printSummary(out, report.Servers, "R-1", "https://reports.example/r/R-1");
    benchmark::DoNotOptimize(out.text());
  }
}
BENCHMARK(BM_SummaryOfAPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
