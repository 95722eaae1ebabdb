// The report carries outside text (names, hosts, error and hop texts). For
// any bytes the document must be strict JSON (read back by RapidJSON's
// document tree) that gives back the text with each invalid byte as U+FFFD
// (by the reading in strict_utf8.h, not the product's), and hold none of the
// characters that are always escaped.
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/records.h"
#include "strict_utf8.h"

namespace {

std::string text(const rapidjson::Value& value) {
  if (!value.IsString()) __builtin_trap();
  return std::string(value.GetString(), value.GetStringLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input split at 0x01 bytes gives up to five texts.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01 && parts.size() < 5) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  parts.resize(5);

  checker::Report report = checker::reportTemplate();
  report.Timestamp = parts[0];
  report.PlayerIP = parts[1];
  checker::ServerCheck check;
  check.Name = parts[2];
  check.Host = parts[3];
  check.Port = static_cast<std::int64_t>(size) - 40;
  check.TCP.Err = parts[4];
  checker::HopInfo hop;
  hop.TTL = 1;
  hop.IP = parts[3];
  hop.Host = parts[2];
  check.ICMPTrace.push_back(hop);
  check.TCPTrace = check.ICMPTrace;
  report.Servers.push_back(check);

  std::string json = checker::writeReport(report);
  for (char c : json) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '<' || c == '>' || c == '&') __builtin_trap();
  }
  if (!fuzzcheck::strictlyValid(json)) __builtin_trap();
  if (json.find("\xE2\x80\xA8") != std::string::npos ||
      json.find("\xE2\x80\xA9") != std::string::npos)
    __builtin_trap();

  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
      json.data(), json.size());
  if (document.HasParseError() || !document.IsObject()) __builtin_trap();
  if (text(document["timestamp"]) != fuzzcheck::replacingEachBadByte(parts[0])) __builtin_trap();
  if (text(document["player_ip"]) != fuzzcheck::replacingEachBadByte(parts[1])) __builtin_trap();
  const rapidjson::Value& server = document["servers"][0];
  if (text(server["name"]) != fuzzcheck::replacingEachBadByte(parts[2])) __builtin_trap();
  if (text(server["host"]) != fuzzcheck::replacingEachBadByte(parts[3])) __builtin_trap();
  if (server["port"].GetInt64() != check.Port) __builtin_trap();
  if (parts[4].empty() == server["tcp"].HasMember("err")) __builtin_trap();
  if (!parts[4].empty() && text(server["tcp"]["err"]) != fuzzcheck::replacingEachBadByte(parts[4]))
    __builtin_trap();
  for (const char* trace : {"icmp_trace", "tcp_trace"}) {
    const rapidjson::Value& hop = server[trace][0];
    // Empty texts are left out of a hop.
    for (auto [key, part] : {std::pair{"ip", &parts[3]}, std::pair{"host", &parts[2]}}) {
      if (part->empty() == hop.HasMember(key)) __builtin_trap();
      if (!part->empty() && text(hop[key]) != fuzzcheck::replacingEachBadByte(*part))
        __builtin_trap();
    }
  }
  if (server.HasMember("udp_trace")) __builtin_trap();
  return 0;
}
