// The CPU work of one report update before its storage call, in process:
// reading and checking the largest document of a pass (10 targets of 15
// hops), its document limits and its target summaries, as the update
// handler does them. Beside it the floor from the same run: RapidJSON's SAX
// reader over the same bytes with a handler that keeps nothing.
//   update_work [ROUNDS]
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "http/document_limits.h"
#include "pass_document.h"

namespace {

using Clock = std::chrono::steady_clock;

// The best of five runs of rounds calls, in microseconds per call.
template <class Work>
double microsecondsEach(int rounds, Work&& work) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) work();
    const std::chrono::duration<double, std::micro> taken = Clock::now() - start;
    best = std::min(best, taken.count() / rounds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string document = checker::writeReport(bench::passDocument(10));
  std::size_t kept = 0;  // results used, so the work is not optimised away

  const double handler = microsecondsEach(rounds, [&] {
    auto report = checker::readReport(document);
    if (report.Err) std::abort();
    if (reportsvc::checkDocumentLimits(report.Value, 1024)) std::abort();
    kept += reportsvc::summariseTargets(report.Value).size();
  });
  const double reading =
      microsecondsEach(rounds, [&] { kept += checker::readReport(document).Value.Servers.size(); });
  const double floor = microsecondsEach(rounds, [&] {
    rapidjson::BaseReaderHandler<> nothing;
    rapidjson::MemoryStream stream(document.data(), document.size());
    rapidjson::Reader reader;
    kept += reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(stream, nothing).IsError();
  });

  std::printf("document %zu bytes, best of 5 runs of %d\n", document.size(), rounds);
  std::printf("%-44s %8.1f us\n", "read + limits + summaries (update handler)", handler);
  std::printf("%-44s %8.1f us\n", "read alone (checker::readReport)", reading);
  std::printf("%-44s %8.1f us\n", "floor: RapidJSON SAX, handler keeps nothing", floor);
  return kept == 0 ? 1 : 0;
}
