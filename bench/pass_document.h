// The documents of a check pass as the load client sends them: after each
// of its targets, the report so far, growing to 10 targets of 15 hops.
#pragma once

#include <string>

#include "formats/records.h"

namespace bench {

inline checker::Report passDocument(int targets) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = "203.0.113.7";
  for (int t = 0; t < targets; ++t) {
    checker::ServerCheck check;
    check.Name = "Сервер Москва " + std::to_string(t);
    check.Host = "game" + std::to_string(t) + ".example.net";
    check.Port = 27015 + t;
    check.ICMP = {true, 23, ""};
    check.TCP = {t % 4 != 0, t % 4 != 0 ? 24 : 0, t % 4 != 0 ? "" : "нет ответа"};
    check.UDP = {true, 25, ""};
    for (int h = 1; h <= 15; ++h) {
      checker::HopInfo hop;
      hop.TTL = h;
      if (h == 7) {
        hop.Lost = true;
      } else {
        hop.IP = "198.51.100." + std::to_string(h);
        hop.Host = "ae" + std::to_string(h) + ".core" + std::to_string(t) + ".backbone.example.net";
        hop.Ms = 2 * h;
      }
      check.ICMPTrace.push_back(hop);
    }
    if (!check.TCP.OK) check.TCPTrace = check.ICMPTrace;
    report.Servers.push_back(check);
  }
  return report;
}

}  // namespace bench
