// Server list, version and receipt bodies come from the network. Any bytes
// must read without a crash, a hang or deep recursion; every text that comes
// out must be valid UTF-8 (by the reading in strict_utf8.h); and a server
// list must be what RapidJSON's document tree reads from the same body under
// the documented member rules.
#include <rapidjson/document.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "strict_utf8.h"

namespace {

void requireValid(const std::string& text) {
  if (!fuzzcheck::strictlyValid(text)) __builtin_trap();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member that fills field key: the last exact one, else the last one
// equal without regard to case, else none.
const rapidjson::Value* winner(const rapidjson::Value& object, std::string_view key) {
  const rapidjson::Value* exact = nullptr;
  const rapidjson::Value* loose = nullptr;
  for (const auto& member : object.GetObject()) {
    std::string_view name(member.name.GetString(), member.name.GetStringLength());
    if (name == key) exact = &member.value;
    if (equalsIgnoringCase(name, key)) loose = &member.value;
  }
  return exact ? exact : loose;
}

// A plain integer: -?(0|[1-9][0-9]*) within 64 bits.
std::optional<std::int64_t> plainInteger(std::string_view text) {
  std::size_t digits = text.size() - (!text.empty() && text[0] == '-');
  if (digits == 0 || text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int depthOf(const rapidjson::Value& value) {
  int deepest = 0;
  if (value.IsObject())
    for (const auto& member : value.GetObject()) deepest = std::max(deepest, depthOf(member.value));
  else if (value.IsArray())
    for (const auto& element : value.GetArray()) deepest = std::max(deepest, depthOf(element));
  else
    return 0;
  return deepest + 1;
}

// The server list as the tree reads it; nullopt when a value is of the
// wrong kind.
std::optional<std::vector<checker::ServerEntry>> listFromTree(const rapidjson::Value& root) {
  std::vector<checker::ServerEntry> list;
  if (root.IsNull()) return list;
  if (!root.IsArray()) return std::nullopt;
  bool wrong = false;
  auto text = [&](const rapidjson::Value* value, std::string& out) {
    if (!value || value->IsNull()) return;
    if (!value->IsString()) {
      wrong = true;
      return;
    }
    // Only strings free of escaped lone surrogates reach here (see below).
    out = fuzzcheck::replacingEachBadByte(
        std::string_view(value->GetString(), value->GetStringLength()));
  };
  for (const auto& element : root.GetArray()) {
    checker::ServerEntry entry;
    if (element.IsObject()) {
      text(winner(element, "name"), entry.Name);
      text(winner(element, "host"), entry.Host);
      const rapidjson::Value* ports = winner(element, "ports");
      if (ports && ports->IsArray()) {
        for (const auto& port : ports->GetArray()) {
          std::optional<std::int64_t> value;
          if (port.IsNull()) value = 0;
          if (port.IsString()) value = plainInteger({port.GetString(), port.GetStringLength()});
          if (!value) {
            wrong = true;
            entry.Ports.clear();
            break;
          }
          entry.Ports.push_back(*value);
        }
      } else if (ports && !ports->IsNull()) {
        wrong = true;
      }
    } else if (!element.IsNull()) {
      return std::nullopt;
    }
    list.push_back(std::move(entry));
  }
  if (wrong) return std::nullopt;
  return list;
}

// Does body hold an escaped surrogate (backslash, u, D8 to DF)? An escaped
// backslash before one counts too, which only narrows the comparison.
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

  auto list = checker::readServerList(body);
  for (const checker::ServerEntry& entry : list.Value) {
    requireValid(entry.Name);
    requireValid(entry.Host);
  }

  // The tree reads numbers as their text (the reader only needs their kind)
  // and stops after the first value, like the body readers. Escaped lone
  // surrogates, which the tree refuses and the reader turns into U+FFFD, are
  // left out of the comparison; strings as the tree keeps them may hold
  // invalid bytes, which the reader turns into U+FFFD each.
  rapidjson::Document tree;
  tree.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
             rapidjson::kParseNumbersAsStringsFlag>(body.data(), body.size());
  // Numbers beyond a double (1e400), which the tree refuses and the reader
  // only needs the kind of, are left out too.
  bool comparable =
      !escapedSurrogate(body) && tree.GetParseError() != rapidjson::kParseErrorNumberTooBig;
  if (comparable && tree.HasParseError()) {
    if (!list.Err || !list.Value.empty()) __builtin_trap();
  } else if (comparable && depthOf(tree) <= checker::kMaxJSONDepth) {
    auto expected = listFromTree(tree);
    if (expected.has_value() == list.Err.failed()) __builtin_trap();
    if (expected && *expected != list.Value) __builtin_trap();
  }

  auto version = checker::readVersionInfo(body);
  requireValid(version.Value.Version);

  auto receipt = checker::readReportReceipt(body);
  requireValid(receipt.Value.ID);
  requireValid(receipt.Value.Key);
  requireValid(receipt.Value.URL);
  return 0;
}
