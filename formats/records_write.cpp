// The report document's JSON text. The bytes are a contract with the report
// service, so the writer is our own: fixed member order, members left out by
// rule, and one escape form per character.
#include <cstdint>

#include "base/text.h"
#include "formats/records.h"

namespace checker {
namespace {

// Turns one report into JSON text by passing a single string down through the helpers, each
// appending its part, so the order of the calls is the order of the bytes. Every object being
// written has its own flag for whether a member came before, which appendKey reads and clears to
// place the commas. Report text goes through appendString for quoting and escaping, while keys and
// numbers are written as they are. Some members are left out when zero, empty or absent and others
// are always written, so those conditions are part of the format.
void appendHex4(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // JSON allows these three unescaped, so a general JSON writer may produce other bytes for
        // the same text.
        case '<':
        case '>':
        case '&':
          appendHex4(out, byte);
          break;
        default:
          if (byte < 0x20) {
            appendHex4(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    // The start is kept because decodeUTF8 moves pos past the character. A replacement character
    // that took one byte marks a bad byte; a genuine U+FFFD takes three (EF BF BD) and is copied
    // like other text.
    std::size_t start = pos;
    char32_t cp = decodeUTF8(text, pos);
    if (cp == kReplacementChar && pos - start == 1) {
      // A byte that is not part of valid UTF-8.
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendHex4(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

void appendInt(std::string& out, std::int64_t value) {
  out += std::to_string(value);
}

// The flag belongs to the object being written and must start true: the first key gives "ok": and
// the next ,"ms": with its comma. The key is not escaped, so it has to be a plain literal.
void appendKey(std::string& out, bool& first, const char* key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void appendResult(std::string& out, const ProtoResult& result) {
  bool first = true;
  out += '{';
  appendKey(out, first, "ok");
  out += result.OK ? "true" : "false";
  // Zero means no member, so a failed result with no time and no error text is just {"ok":false}.
  if (result.Ms != 0) {
    appendKey(out, first, "ms");
    appendInt(out, result.Ms);
  }
  if (!result.Err.empty()) {
    appendKey(out, first, "err");
    appendString(out, result.Err);
  }
  out += '}';
}

// Only the ttl is certain to be there: a hop that was lost and has no address, name or time
// becomes {"ttl":3,"lost":true}.
void appendHop(std::string& out, const HopInfo& hop) {
  bool first = true;
  out += '{';
  appendKey(out, first, "ttl");
  appendInt(out, hop.TTL);
  if (!hop.IP.empty()) {
    appendKey(out, first, "ip");
    appendString(out, hop.IP);
  }
  if (!hop.Host.empty()) {
    appendKey(out, first, "host");
    appendString(out, hop.Host);
  }
  if (hop.Ms != 0) {
    appendKey(out, first, "ms");
    appendInt(out, hop.Ms);
  }
  if (hop.Lost) {
    appendKey(out, first, "lost");
    out += "true";
  }
  out += '}';
}

// An empty trace leaves no member at all.
void appendTrace(std::string& out, bool& first, const char* key, const std::vector<HopInfo>& hops) {
  // Returning before appendKey leaves the flag untouched, so the next member still gets the right
  // comma.
  if (hops.empty()) return;
  appendKey(out, first, key);
  out += '[';
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (i > 0) out += ',';
    appendHop(out, hops[i]);
  }
  out += ']';
}

// Writes zero like any other number, unlike the "ms" members, which are skipped at zero.
void appendIntMember(std::string& out, bool& first, const char* key, std::int64_t value) {
  appendKey(out, first, key);
  appendInt(out, value);
}

void appendQuality(std::string& out, const QualityReport& quality) {
  bool first = true;
  out += '{';
  appendIntMember(out, first, "seconds", quality.Seconds);
  appendIntMember(out, first, "interval_ms", quality.IntervalMs);
  // Without a stream, all members from "sent" to "series" are missing, while the hops and the
  // members after them can still follow.
  if (const auto& stream = quality.Stream) {
    appendIntMember(out, first, "sent", stream->Sent);
    appendIntMember(out, first, "answered", stream->Answered);
    appendIntMember(out, first, "lost_up", stream->LostUp);
    appendIntMember(out, first, "lost_down", stream->LostDown);
    appendIntMember(out, first, "lost_unknown", stream->LostUnknown);
    if (const auto& rtt = stream->RTT) {
      appendKey(out, first, "rtt_us");
      // The nested object needs its own flag: the outer one is already false here and would put a
      // comma straight after the brace.
      bool inner = true;
      out += '{';
      appendIntMember(out, inner, "min", rtt->Min);
      appendIntMember(out, inner, "p50", rtt->P50);
      appendIntMember(out, inner, "p95", rtt->P95);
      appendIntMember(out, inner, "p99", rtt->P99);
      appendIntMember(out, inner, "max", rtt->Max);
      out += '}';
    }
    // The test is for presence, not value, so a measured jitter of 0 is still written.
    if (stream->JitterUpUs) appendIntMember(out, first, "jitter_up_us", *stream->JitterUpUs);
    if (stream->JitterDownUs) appendIntMember(out, first, "jitter_down_us", *stream->JitterDownUs);
    appendIntMember(out, first, "reordered", stream->Reordered);
    appendIntMember(out, first, "duplicated", stream->Duplicated);
    appendIntMember(out, first, "schedule_error_us", stream->ScheduleErrorUs);
    // Written as [] when there are no seconds, whereas an empty "hops" below is left out
    // altogether.
    appendKey(out, first, "series");
    out += '[';
    for (std::size_t i = 0; i < stream->Series.size(); ++i) {
      const QualitySecond& second = stream->Series[i];
      if (i > 0) out += ',';
      bool inner = true;
      out += '{';
      appendIntMember(out, inner, "sent", second.Sent);
      appendIntMember(out, inner, "lost", second.Lost);
      appendIntMember(out, inner, "p50_us", second.P50Us);
      appendIntMember(out, inner, "max_us", second.MaxUs);
      out += '}';
    }
    out += ']';
  }
  if (!quality.Hops.empty()) {
    appendKey(out, first, "hops");
    out += '[';
    for (std::size_t i = 0; i < quality.Hops.size(); ++i) {
      const QualityHop& hop = quality.Hops[i];
      if (i > 0) out += ',';
      bool inner = true;
      out += '{';
      appendIntMember(out, inner, "ttl", hop.TTL);
      // Present even when the address is empty, unlike the "ip" of a trace hop.
      appendKey(out, inner, "ip");
      appendString(out, hop.IP);
      appendIntMember(out, inner, "sent", hop.Sent);
      appendIntMember(out, inner, "answered", hop.Answered);
      appendIntMember(out, inner, "p50_us", hop.P50Us);
      appendIntMember(out, inner, "max_us", hop.MaxUs);
      out += '}';
    }
    out += ']';
  }
  if (quality.LossFromTTL) appendIntMember(out, first, "loss_from_ttl", *quality.LossFromTTL);
  if (quality.UDPArrived) appendIntMember(out, first, "udp_arrived", *quality.UDPArrived);
  if (!quality.Error.empty()) {
    appendKey(out, first, "error");
    appendString(out, quality.Error);
  }
  out += '}';
}

void appendCheck(std::string& out, const ServerCheck& check) {
  bool first = true;
  out += '{';
  appendKey(out, first, "name");
  appendString(out, check.Name);
  appendKey(out, first, "host");
  appendString(out, check.Host);
  appendKey(out, first, "port");
  appendInt(out, check.Port);
  appendKey(out, first, "icmp");
  appendResult(out, check.ICMP);
  appendKey(out, first, "tcp");
  appendResult(out, check.TCP);
  appendKey(out, first, "udp");
  appendResult(out, check.UDP);
  appendTrace(out, first, "icmp_trace", check.ICMPTrace);
  appendTrace(out, first, "tcp_trace", check.TCPTrace);
  appendTrace(out, first, "udp_trace", check.UDPTrace);
  // After every other member, and only when the list asked for it.
  if (check.Quality) {
    appendKey(out, first, "quality");
    appendQuality(out, *check.Quality);
  }
  out += '}';
}

}  // namespace

std::string writeReport(const Report& report) {
  std::string out;
  // Only a starting size, 1792 bytes for three servers; the string grows if traces or quality data
  // need more.
  out.reserve(256 + report.Servers.size() * 512);
  bool first = true;
  out += '{';
  appendKey(out, first, "timestamp");
  appendString(out, report.Timestamp);
  appendKey(out, first, "os");
  appendString(out, report.OS);
  appendKey(out, first, "version");
  appendString(out, report.Version);
  appendKey(out, first, "player_ip");
  appendString(out, report.PlayerIP);
  // Always written, even empty; the pass sends a document only once it holds
  // a check.
  appendKey(out, first, "servers");
  out += '[';
  for (std::size_t i = 0; i < report.Servers.size(); ++i) {
    if (i > 0) out += ',';
    appendCheck(out, report.Servers[i]);
  }
  out += ']';
  out += '}';
  return out;
}

}  // namespace checker
