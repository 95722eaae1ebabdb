/*
 * Probes the path to an IPv4 target by sending echo requests with a growing TTL, and renders what
 * came back as size-limited JSON. traceTo fills a TraceResult hop by hop, and each way out of it
 * sets Ends. traceJSON then reads that result without changing it and drops trailing hops when the
 * text is too long. Addresses are plain 32-bit numbers in host byte order here, and are converted
 * only for the echo interface and for text.
 */
#include "return_trace.h"

#include <arpa/inet.h>

#include <cstdio>

namespace responder {

namespace {

// The most significant byte comes first: 0x01020304 becomes {1, 2, 3, 4}. fromAddress is the exact
// inverse.
checker::platform::IPv4Address toAddress(std::uint32_t address) {
  return {{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
           static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}};
}

std::uint32_t fromAddress(const checker::platform::IPv4Address& address) {
  return static_cast<std::uint32_t>(address.Bytes[0]) << 24 |
         static_cast<std::uint32_t>(address.Bytes[1]) << 16 |
         static_cast<std::uint32_t>(address.Bytes[2]) << 8 | address.Bytes[3];
}

// Quotes and backslashes gain a backslash; control bytes and everything from 0x7F up become a
// space each, so the output is printable ASCII and a two-byte UTF-8 character turns into two
// spaces.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      out += ' ';
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ipv4Text(std::uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

TraceResult traceTo(checker::platform::TTLEcho& echo, std::uint32_t target,
                    const TraceSettings& settings, const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  TraceResult result;
  result.Target = target;
  const auto until = Clock::now() + settings.Deadline;
  int silentInARow = 0;
  for (int ttl = 1; ttl <= settings.MaxHops; ++ttl) {
    TraceHop hop;
    hop.TTL = ttl;
    bool reached = false;
    for (int probe = 0; probe < settings.Probes; ++probe) {
      const auto now = Clock::now();
      // Checked before each probe, so a stop request waits for at most the probe under way. A hop
      // that was begun is kept only if at least one of its probes has a result.
      if (stop.load() || now >= until) {
        if (!hop.Milliseconds.empty()) result.Hops.push_back(hop);
        result.Ends = "deadline";
        return result;
      }
      // The last probe may not outlast the whole trace: with 300 ms left and a ProbeTimeout of
      // 1000 ms it waits 300 ms. The check above guarantees that some time is left.
      const auto timeout = std::min<Clock::duration>(settings.ProbeTimeout, until - now);
      auto answer = echo.echo(toAddress(target), ttl, timeout);
      if (answer.Err) {
        if (!hop.Milliseconds.empty()) result.Hops.push_back(hop);
        result.Ends = "error";
        result.Error = answer.Err.text();
        return result;
      }
      if (!answer.Value) {
        // A lost probe still takes its place in the list, so position i belongs to probe i.
        hop.Milliseconds.push_back(std::nullopt);
        ++hop.Lost;
        continue;
      }
      if (!hop.IP) hop.IP = fromAddress(answer.Value->From);
      hop.Milliseconds.push_back(
          std::chrono::duration<double, std::milli>(answer.Value->RoundTrip).count());
      // Reaching the target does not cut the hop short: its remaining probes are still sent, and
      // the trace ends after them.
      reached = reached || answer.Value->FromDestination;
    }
    result.Hops.push_back(hop);
    if (reached) {
      result.Ends = "reached";
      return result;
    }
    // One answer resets the count. With SilentHops at 5 and hop 3 the last to answer, the trace
    // ends after hop 8, and the silent hops 4 to 8 stay in the result.
    silentInARow = hop.IP ? 0 : silentInARow + 1;
    if (silentInARow >= settings.SilentHops) {
      result.Ends = "silent";
      return result;
    }
  }
  result.Ends = "hop_limit";
  return result;
}

std::string traceJSON(const TraceResult& result, std::size_t maxBytes) {
  // Each hop is rendered once as a complete object, so shortening the answer removes whole hops
  // and leaves valid JSON.
  std::vector<std::string> hops;
  for (const TraceHop& hop : result.Hops) {
    std::string text = "{\"ttl\":" + std::to_string(hop.TTL) + ",\"ip\":";
    text += hop.IP ? "\"" + ipv4Text(*hop.IP) + "\"" : "null";
    text += ",\"ms\":[";
    for (std::size_t i = 0; i < hop.Milliseconds.size(); ++i) {
      if (i) text += ",";
      if (hop.Milliseconds[i]) {
        char number[32];
        std::snprintf(number, sizeof number, "%.3f", *hop.Milliseconds[i]);
        text += number;
      } else {
        text += "null";
      }
    }
    text += "],\"lost\":" + std::to_string(hop.Lost) + "}";
    hops.push_back(std::move(text));
  }
  std::string ends = result.Ends;
  for (;;) {
    std::string text = "{\"target\":\"" + ipv4Text(result.Target) + "\",\"hops\":[";
    for (std::size_t i = 0; i < hops.size(); ++i) text += (i ? "," : "") + hops[i];
    text += "],\"ends\":\"" + ends + "\",\"error\":\"" + jsonEscaped(result.Error) + "\"}";
    // With no hop left to drop, a text that is still too long, for instance through a long error,
    // is replaced by an empty object.
    if (text.size() <= maxBytes || hops.empty()) return text.size() <= maxBytes ? text : "{}";
    hops.pop_back();
    ends = "truncated";
  }
}

}  // namespace responder
