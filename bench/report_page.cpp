// Cost of one view of the most expensive report page the service accepts
// (largest_document.h, in a body of --max-body bytes, default 1 MiB). Times
// reading the stored document,
// the diagnosis and the page, and the memory the page took.
//
//   report_page [BODY_BYTES] [ROUNDS]
//
// Floor: the same body read into a RapidJSON document and written back out
// with RapidJSON's writer (parse plus an answer of the body's size), the
// least a page built from the document could cost.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/address_blocks.h"
#include "diagnosis/diagnosis.h"
#include "formats/records.h"
#include "http/document_limits.h"
#include "largest_document.h"
#include "pages/pages.h"

using Clock = std::chrono::steady_clock;

namespace {

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Run in a process of its own so the peak resident size is the page's: reads
// the body from path, renders one page, prints the peak's growth in KiB.
int pageMemory(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string body = text.str();
  const long before = maxResidentKiB();
  auto read = checker::readReport(body);
  auto diagnosis = reportsvc::diagnoseReport(read.Value, reportsvc::AddressBlocks::parse("").Value);
  std::string page = reportsvc::renderReportPage({"ABCD2345", 1, 2}, read.Value, diagnosis);
  std::printf("%ld\n", maxResidentKiB() - before);
  return page.empty() ? 1 : 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--page-memory") return pageMemory(argv[2]);
  const std::size_t bodyBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024 * 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::size_t targets = 0;
  const std::string body = bench::largestDocument(bodyBytes, targets);
  const reportsvc::AddressBlocks provider = reportsvc::AddressBlocks::parse("").Value;
  {
    auto read = checker::readReport(body);
    if (read.Err || reportsvc::checkDocumentLimits(read.Value, 1024)) {
      std::fprintf(stderr, "the document is not one the service accepts\n");
      return 1;
    }
  }

  std::vector<double> pageMs, floorMs;
  std::size_t pageBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto read = checker::readReport(body);
    auto diagnosis = reportsvc::diagnoseReport(read.Value, provider);
    std::string page = reportsvc::renderReportPage({"ABCD2345", 1, 2}, read.Value, diagnosis);
    pageMs.push_back(millisSince(start));
    pageBytes = page.size();

    start = Clock::now();
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    document.Accept(writer);
    floorMs.push_back(millisSince(start));
    if (out.GetSize() == 0) return 1;
  }
  std::printf("document: %zu bytes, %zu targets x 3 traces x %zu silent hops (%zu hops)\n",
              body.size(), targets, reportsvc::kMaxTraceHops,
              targets * 3 * reportsvc::kMaxTraceHops);
  std::printf("page: median %.1f ms over %d rounds, answer %zu bytes\n", median(pageMs), rounds,
              pageBytes);
  // The peak memory of one page, in a fresh process given the body.
  char path[] = "/tmp/report-page-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return 1;
  close(fd);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const std::string command = std::string(self) + " --page-memory " + path;
  FILE* child = popen(command.c_str(), "r");
  long peakKiB = -1;
  if (child) {
    if (std::fscanf(child, "%ld", &peakKiB) != 1) peakKiB = -1;
    pclose(child);
  }
  unlink(path);
  std::printf("page peak memory (resident growth in a fresh process): %.1f MiB\n",
              static_cast<double>(peakKiB) / 1024.0);
  std::printf("floor (RapidJSON parse + write of the same body): median %.1f ms\n",
              median(floorMs));
  return 0;
}
