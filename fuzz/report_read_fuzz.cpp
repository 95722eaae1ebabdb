// Report documents are the request bodies the report service stores. Any
// bytes must read without a crash, a hang or deep recursion. The reader must
// refuse any body with a NUL byte, and of the rest accept exactly what
// RapidJSON's document tree, read under the documented rules below, accepts,
// and give the same report; what it accepts holds valid UTF-8 only (by the
// reading in strict_utf8.h) and survives a write and a second read
// unchanged.
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/records.h"
#include "strict_utf8.h"

namespace {

void requireValid(const std::string& text) {
  if (!fuzzcheck::strictlyValid(text)) __builtin_trap();
}

using Value = rapidjson::Value;

// The second reading: exact keys, the last of repeated keys wins, members of
// other keys are skipped, null is never a value, integers are plain within
// 64 bits, and the members the writer always writes are required.
// A number in the tree is its text after this byte, which no string of
// valid UTF-8 holds: a number is never taken for a text, nor a text for a
// number.
constexpr char kNumberMark = '\xff';

struct TreeReader {
  bool text(const Value& value, std::string& out) {
    if (!value.IsString() || isNumber(value)) return false;
    out.assign(value.GetString(), value.GetStringLength());
    return true;
  }
  static bool isNumber(const Value& value) {
    return value.GetStringLength() > 0 && value.GetString()[0] == kNumberMark;
  }
  bool integer(const Value& value, std::int64_t& out) {
    if (!value.IsString() || !isNumber(value)) return false;
    std::string_view digits(value.GetString() + 1, value.GetStringLength() - 1);
    if (digits.find_first_of(".eE") != std::string_view::npos) return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  }
  bool flag(const Value& value, bool& out) {
    if (!value.IsBool()) return false;
    out = value.GetBool();
    return true;
  }
  // Calls read(index, value) for each member whose key is in keys; false
  // when a read fails or a required key (the first `required`) is missing.
  template <typename Read>
  bool members(const Value& object, std::initializer_list<std::string_view> keys,
               std::size_t required, Read read) {
    if (!object.IsObject()) return false;
    std::size_t seen = 0;
    for (const auto& member : object.GetObject()) {
      std::string_view name(member.name.GetString(), member.name.GetStringLength());
      auto at = std::find(keys.begin(), keys.end(), name);
      if (at == keys.end()) continue;
      std::size_t index = static_cast<std::size_t>(at - keys.begin());
      if (!read(index, member.value)) return false;
      seen |= std::size_t{1} << index;
    }
    std::size_t wanted = (std::size_t{1} << required) - 1;
    return (seen & wanted) == wanted;
  }
  bool result(const Value& object, checker::ProtoResult& out) {
    out = {};
    return members(object, {"ok", "ms", "err"}, 1, [&](std::size_t index, const Value& value) {
      return index == 0   ? flag(value, out.OK)
             : index == 1 ? integer(value, out.Ms)
                          : text(value, out.Err);
    });
  }
  bool trace(const Value& array, std::vector<checker::HopInfo>& out) {
    out.clear();
    if (!array.IsArray()) return false;
    for (const Value& element : array.GetArray()) {
      checker::HopInfo hop;
      bool read = members(element, {"ttl", "ip", "host", "ms", "lost"}, 1,
                          [&](std::size_t index, const Value& value) {
                            switch (index) {
                              case 0:
                                return integer(value, hop.TTL);
                              case 1:
                                return text(value, hop.IP);
                              case 2:
                                return text(value, hop.Host);
                              case 3:
                                return integer(value, hop.Ms);
                              default:
                                return flag(value, hop.Lost);
                            }
                          });
      if (!read) return false;
      out.push_back(hop);
    }
    return true;
  }
  bool check(const Value& object, checker::ServerCheck& out) {
    return members(
        object,
        {"name", "host", "port", "icmp", "tcp", "udp", "icmp_trace", "tcp_trace", "udp_trace"}, 6,
        [&](std::size_t index, const Value& value) {
          switch (index) {
            case 0:
              return text(value, out.Name);
            case 1:
              return text(value, out.Host);
            case 2:
              return integer(value, out.Port);
            case 3:
              return result(value, out.ICMP);
            case 4:
              return result(value, out.TCP);
            case 5:
              return result(value, out.UDP);
            case 6:
              return trace(value, out.ICMPTrace);
            case 7:
              return trace(value, out.TCPTrace);
            default:
              return trace(value, out.UDPTrace);
          }
        });
  }
  bool report(const Value& object, checker::Report& out) {
    return members(object, {"timestamp", "os", "version", "player_ip", "servers"}, 5,
                   [&](std::size_t index, const Value& value) {
                     switch (index) {
                       case 0:
                         return text(value, out.Timestamp);
                       case 1:
                         return text(value, out.OS);
                       case 2:
                         return text(value, out.Version);
                       case 3:
                         return text(value, out.PlayerIP);
                       default:
                         if (!value.IsArray()) return false;
                         out.Servers.clear();
                         for (const Value& element : value.GetArray()) {
                           out.Servers.emplace_back();
                           if (!check(element, out.Servers.back())) return false;
                         }
                         return true;
                     }
                   });
  }
};

// Builds the tree as rapidjson::Document does, but with each number kept as
// its text behind kNumberMark (the tree would otherwise round integers
// beyond a double, or make them strings indistinguishable from texts).
struct MarkedNumbers {
  rapidjson::Document& tree;
  std::string marked;
  bool Null() { return tree.Null(); }
  bool Bool(bool b) { return tree.Bool(b); }
  bool Int(int i) { return tree.Int(i); }
  bool Uint(unsigned u) { return tree.Uint(u); }
  bool Int64(std::int64_t i) { return tree.Int64(i); }
  bool Uint64(std::uint64_t u) { return tree.Uint64(u); }
  bool Double(double d) { return tree.Double(d); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    marked.assign(1, kNumberMark);
    marked.append(text, length);
    return tree.String(marked.data(), static_cast<rapidjson::SizeType>(marked.size()), true);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return tree.String(text, length, copy);
  }
  bool StartObject() { return tree.StartObject(); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return tree.Key(text, length, copy);
  }
  bool EndObject(rapidjson::SizeType members) { return tree.EndObject(members); }
  bool StartArray() { return tree.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return tree.EndArray(elements); }
};

int depthOf(const Value& value) {
  int deepest = 0;
  if (value.IsObject())
    for (const auto& member : value.GetObject()) deepest = std::max(deepest, depthOf(member.value));
  else if (value.IsArray())
    for (const auto& element : value.GetArray()) deepest = std::max(deepest, depthOf(element));
  else
    return 0;
  return deepest + 1;
}

// Does body hold an escaped surrogate (backslash, u, D8 to DF)? The reader
// turns a lone one into U+FFFD where the tree refuses it, so such bodies are
// left out of the comparison (an escaped backslash before one only narrows
// it further).
bool escapedSurrogate(std::string_view body) {
  for (std::size_t pos = body.find("\\u"); pos != std::string_view::npos;
       pos = body.find("\\u", pos + 1)) {
    if (pos + 3 < body.size() && (body[pos + 2] | 0x20) == 'd' &&
        std::string_view("89abcdefABCDEF").find(body[pos + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = checker::readReport(body);
  if (read.Err && !(read.Value == checker::Report{})) __builtin_trap();
  // JSON has no place for a raw NUL: the reader refuses a body holding one,
  // where the tree reads the NUL as the end of the text and may take what
  // comes before it.
  if (body.find('\0') != std::string_view::npos) {
    if (!read.Err) __builtin_trap();
    return 0;
  }

  if (!escapedSurrogate(body)) {
    rapidjson::Document tree;
    // From a plain memory stream, as the reader reads: Parse(text, size)
    // would skip byte-order-mark bytes first.
    rapidjson::MemoryStream stream(body.data(), body.size());
    rapidjson::ParseResult parsed;
    auto build = [&](rapidjson::Document& into) {
      MarkedNumbers handler{into, {}};
      rapidjson::Reader reader;
      parsed = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                            rapidjson::kParseValidateEncodingFlag>(stream, handler);
      return !parsed.IsError();
    };
    tree.Populate(build);
    // Numbers beyond a double (1e400) the tree refuses, where the reader
    // only needs their kind: left out of the comparison.
    if (parsed.Code() == rapidjson::kParseErrorNumberTooBig) {
    } else if (parsed.IsError()) {
      if (!read.Err) __builtin_trap();
    } else if (depthOf(tree) <= checker::kMaxJSONDepth) {
      checker::Report expected;
      bool accepted = TreeReader{}.report(tree, expected);
      if (accepted == read.Err.failed()) __builtin_trap();
      if (accepted && !(expected == read.Value)) __builtin_trap();
    }
  }
  if (read.Err) return 0;

  const checker::Report& report = read.Value;
  for (const std::string* text : {&report.Timestamp, &report.OS, &report.Version, &report.PlayerIP})
    requireValid(*text);
  for (const checker::ServerCheck& check : report.Servers) {
    requireValid(check.Name);
    requireValid(check.Host);
    for (const auto* result : {&check.ICMP, &check.TCP, &check.UDP}) requireValid(result->Err);
    for (const auto* trace : {&check.ICMPTrace, &check.TCPTrace, &check.UDPTrace})
      for (const checker::HopInfo& hop : *trace) {
        requireValid(hop.IP);
        requireValid(hop.Host);
      }
  }
  auto again = checker::readReport(checker::writeReport(report));
  if (again.Err || !(again.Value == report)) __builtin_trap();
  return 0;
}
