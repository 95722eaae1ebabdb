// The three body readers: server list, version and receipt. RapidJSON's SAX
// reader drives a small state machine, so a body is read once, without a
// document tree, and a hostile body can neither nest deep nor grow big.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "records.h"
#include "text.h"

namespace checker {
namespace {

const char kNotJSON[] = "ответ не является JSON";
const char kWrongKind[] = "неверный тип значения в ответе";
const char kTooBig[] = "ответ слишком велик";
const char kTooDeep[] = "слишком глубокая вложенность в ответе";

// The value of "\uXXXX" at text[pos], or -1.
long unicodeEscape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Is run exactly one JSON number (RFC 8259 grammar)? Sets plainInteger when it
// has neither fraction nor exponent, and integerDigits to the count of digits
// before any fraction or exponent.
bool isJSONNumber(std::string_view run, bool& plainInteger, std::size_t& integerDigits) {
  std::size_t pos = 0;
  if (pos < run.size() && run[pos] == '-') ++pos;
  std::size_t digitsStart = pos;
  if (pos < run.size() && run[pos] == '0') {
    ++pos;
  } else {
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
  }
  integerDigits = pos - digitsStart;
  if (integerDigits == 0) return false;
  plainInteger = true;
  if (pos < run.size() && run[pos] == '.') {
    plainInteger = false;
    std::size_t start = ++pos;
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos < run.size() && (run[pos] == 'e' || run[pos] == 'E')) {
    plainInteger = false;
    ++pos;
    if (pos < run.size() && (run[pos] == '+' || run[pos] == '-')) ++pos;
    std::size_t start = pos;
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
    if (pos == start) return false;
  }
  return pos == run.size();
}

// Rewrites the two things that are well-formed JSON but that RapidJSON
// refuses, so that they reach the reader as values of their kind:
// - an escaped surrogate that is not part of a pair ("\ud800" alone) becomes
//   "\ufffd", as an invalid byte does;
// - a number that can never be an integer field (fraction, exponent, or more
//   digits than any 64-bit integer) becomes "0.5": RapidJSON would stop at
//   1e400 or a 400-digit integer, and the reader needs only its kind.
// Everything else is copied unchanged, so ill-formed text stays ill-formed.
std::string prepareBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    char c = body[pos];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        long unit = unicodeEscape(body, pos);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          long next = unicodeEscape(body, pos + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(body.substr(pos, 12));
            pos += 12;
          } else {
            out += "\\ufffd";
            pos += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          pos += 6;
          continue;
        }
        // Any other escape: copy the backslash and the character after it,
        // so an escaped quote does not end the string here.
        out += c;
        ++pos;
        if (pos < body.size()) out += body[pos++];
        continue;
      }
      out += c;
      ++pos;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || isASCIIDigit(c)) {
      std::size_t end = pos;
      while (end < body.size() &&
             (isASCIIDigit(body[end]) || body[end] == '-' || body[end] == '+' || body[end] == '.' ||
              body[end] == 'e' || body[end] == 'E'))
        ++end;
      std::string_view run = body.substr(pos, end - pos);
      bool plainInteger = false;
      std::size_t integerDigits = 0;
      if (isJSONNumber(run, plainInteger, integerDigits) && (!plainInteger || integerDigits > 19)) {
        out += "0.5";
      } else {
        out.append(run);
      }
      pos = end;
      continue;
    }
    out += c;
    ++pos;
  }
  return out;
}

// A 64-bit integer written without fraction or exponent.
std::optional<std::int64_t> strictInteger(std::string_view text) {
  bool plainInteger = false;
  std::size_t integerDigits = 0;
  if (!isJSONNumber(text, plainInteger, integerDigits) || !plainInteger) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// How well a member's key matched a field: the exact key outranks a match
// without regard to case, whatever the order of the members.
enum Rank { kNoMatch = 0, kCaseInsensitive = 1, kExact = 2 };

// One field of the object being read. The member of the highest rank fills
// it (the last of equal rank, like a repeated key); a wrong kind in that
// rank's member fails the read.
struct Field {
  std::string_view Key;
  std::string* Text = nullptr;
  std::vector<std::int64_t>* Ints = nullptr;
  int Rank = kNoMatch;
  std::array<bool, 3> WrongKind{};

  void reset(std::string* text, std::vector<std::int64_t>* ints) {
    Text = text;
    Ints = ints;
    Rank = kNoMatch;
    WrongKind = {};
  }
  void fillText(int rank, std::string value) {
    if (rank < Rank) return;
    Rank = rank;
    *Text = std::move(value);
  }
  void fillInts(int rank, std::vector<std::int64_t> value) {
    if (rank < Rank) return;
    Rank = rank;
    *Ints = std::move(value);
  }
  void fillWrongKind(int rank) {
    if (rank < Rank) return;
    Rank = rank;
    WrongKind[rank] = true;
    if (Text) Text->clear();
    if (Ints) Ints->clear();
  }
  bool failed() const { return WrongKind[Rank]; }
};

enum class Shape { List, Record };

class BodyHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BodyHandler> {
 public:
  // For a list, entries go to list; for a record, fields bind to texts.
  BodyHandler(std::vector<ServerEntry>* list,
              std::vector<std::pair<const char*, std::string*>> texts)
      : shape_(list ? Shape::List : Shape::Record), list_(list) {
    if (shape_ == Shape::Record) {
      for (auto& [key, text] : texts) {
        fields_[fieldCount_].Key = key;
        fields_[fieldCount_].reset(text, nullptr);
        ++fieldCount_;
      }
    }
  }

  bool failed() const { return failed_; }
  bool tooDeep() const { return tooDeep_; }

  // Scalars.
  bool Null() { return scalar(Scalar::Null, {}); }
  bool Bool(bool) { return scalar(Scalar::Other, {}); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Scalar::Number, std::string_view(text, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Scalar::Text, std::string_view(text, length));
  }

  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (frames_.empty() || frames_.back() != Frame::Object) return true;
    std::string_view key(text, length);
    pendingField_ = -1;
    pendingRank_ = kNoMatch;
    for (int i = 0; i < fieldCount_; ++i)
      if (key == fields_[i].Key) {
        pendingField_ = i;
        pendingRank_ = kExact;
      }
    if (pendingField_ < 0)
      for (int i = 0; i < fieldCount_; ++i)
        if (equalsIgnoringASCIICase(key, fields_[i].Key)) {
          pendingField_ = i;
          pendingRank_ = kCaseInsensitive;
        }
    // A member that a better one already filled is skipped unread.
    if (pendingField_ >= 0 && pendingRank_ < fields_[pendingField_].Rank) pendingField_ = -1;
    return true;
  }

 private:
  enum class Scalar { Null, Text, Number, Other };
  // What the reader is inside of. Skip: a value whose content is not read
  // (wrong kind or unknown key); skipField_ says which field it fails.
  enum class Frame { List, Object, Ports, Skip };

  bool scalar(Scalar kind, std::string_view text) {
    if (frames_.empty()) {
      // The whole value: only null is acceptable as a scalar.
      if (kind != Scalar::Null) failed_ = true;
      return true;
    }
    switch (frames_.back()) {
      case Frame::Skip:
        return true;
      case Frame::List:
        if (kind == Scalar::Null) {
          list_->emplace_back();
        } else {
          failed_ = true;
        }
        return true;
      case Frame::Ports:
        if (kind == Scalar::Number) {
          if (auto value = strictInteger(text)) {
            ports_.push_back(*value);
            return true;
          }
        } else if (kind == Scalar::Null) {
          // Like a null member: the element keeps its empty value.
          ports_.push_back(0);
          return true;
        }
        portsWrong_ = true;
        return true;
      case Frame::Object:
        memberScalar(kind, text);
        return true;
    }
    return true;
  }

  void memberScalar(Scalar kind, std::string_view text) {
    if (pendingField_ < 0) return;
    Field& field = fields_[pendingField_];
    if (kind == Scalar::Null) {
      if (field.Text) field.fillText(pendingRank_, {});
      if (field.Ints) field.fillInts(pendingRank_, {});
    } else if (kind == Scalar::Text && field.Text) {
      field.fillText(pendingRank_, toValidUTF8(text));
    } else {
      field.fillWrongKind(pendingRank_);
    }
    pendingField_ = -1;
  }

  bool start(bool object) {
    if (++depth_ > kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
    if (frames_.empty()) {
      bool expected = object == (shape_ == Shape::Record);
      if (!expected) {
        failed_ = true;
        pushSkip(-1, kNoMatch);
      } else {
        frames_.push_back(object ? Frame::Object : Frame::List);
        pendingField_ = -1;
      }
      return true;
    }
    switch (frames_.back()) {
      case Frame::Skip:
        ++skipDepth_;
        return true;
      case Frame::List:
        if (object) {
          list_->emplace_back();
          ServerEntry& entry = list_->back();
          fields_[0].Key = "name";
          fields_[0].reset(&entry.Name, nullptr);
          fields_[1].Key = "host";
          fields_[1].reset(&entry.Host, nullptr);
          fields_[2].Key = "ports";
          fields_[2].reset(nullptr, &entry.Ports);
          fieldCount_ = 3;
          pendingField_ = -1;
          frames_.push_back(Frame::Object);
        } else {
          failed_ = true;
          pushSkip(-1, kNoMatch);
        }
        return true;
      case Frame::Ports:
        portsWrong_ = true;
        pushSkip(-1, kNoMatch);
        return true;
      case Frame::Object: {
        int fieldIndex = pendingField_;
        int rank = pendingRank_;
        pendingField_ = -1;
        if (fieldIndex >= 0 && !object && fields_[fieldIndex].Ints) {
          frames_.push_back(Frame::Ports);
          portsField_ = fieldIndex;
          portsRank_ = rank;
          ports_.clear();
          portsWrong_ = false;
        } else {
          pushSkip(fieldIndex, rank);
        }
        return true;
      }
    }
    return true;
  }

  bool end() {
    --depth_;
    switch (frames_.back()) {
      case Frame::Skip:
        if (skipDepth_ > 0) {
          --skipDepth_;
          return true;
        }
        frames_.pop_back();
        // A composite where a field wanted a text or an integer list.
        if (skipField_ >= 0) fields_[skipField_].fillWrongKind(skipRank_);
        return true;
      case Frame::Ports: {
        frames_.pop_back();
        Field& field = fields_[portsField_];
        if (portsWrong_) {
          field.fillWrongKind(portsRank_);
        } else {
          field.fillInts(portsRank_, std::move(ports_));
        }
        ports_.clear();
        return true;
      }
      case Frame::Object:
        frames_.pop_back();
        for (int i = 0; i < fieldCount_; ++i)
          if (fields_[i].failed()) failed_ = true;
        return true;
      case Frame::List:
        frames_.pop_back();
        return true;
    }
    return true;
  }

  // Only one skipped value is open at a time: nothing is read inside it.
  void pushSkip(int field, int rank) {
    frames_.push_back(Frame::Skip);
    skipDepth_ = 0;
    skipField_ = field;
    skipRank_ = rank;
  }

  Shape shape_;
  std::vector<ServerEntry>* list_;
  std::array<Field, 3> fields_{};
  int fieldCount_ = 0;
  int pendingField_ = -1;
  int pendingRank_ = kNoMatch;
  std::vector<Frame> frames_;
  int depth_ = 0;
  int skipDepth_ = 0;
  int skipField_ = -1;
  int skipRank_ = kNoMatch;
  int portsField_ = -1;
  int portsRank_ = kNoMatch;
  std::vector<std::int64_t> ports_;
  bool portsWrong_ = false;
  bool failed_ = false;
  bool tooDeep_ = false;
};

// Runs the reader over the first JSON value of body. Returns the failure, if
// any; wellFormed tells whether the value itself parsed.
Error readBody(std::string_view body, BodyHandler& handler, bool& wellFormed) {
  wellFormed = false;
  if (body.size() > kMaxBodyBytes) return Error::make(kTooBig);
  std::string prepared = prepareBody(body);
  rapidjson::MemoryStream stream(prepared.data(), prepared.size());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (handler.tooDeep()) return Error::make(kTooDeep);
  if (parsed.IsError()) return Error::make(kNotJSON);
  wellFormed = true;
  if (handler.failed()) return Error::make(kWrongKind);
  return Error::none();
}

}  // namespace

Result<std::vector<ServerEntry>> readServerList(std::string_view body) {
  Result<std::vector<ServerEntry>> result;
  BodyHandler handler(&result.Value, {});
  bool wellFormed = false;
  result.Err = readBody(body, handler, wellFormed);
  if (!wellFormed) result.Value.clear();
  return result;
}

Result<VersionInfo> readVersionInfo(std::string_view body) {
  Result<VersionInfo> result;
  BodyHandler handler(nullptr, {{"version", &result.Value.Version}});
  bool wellFormed = false;
  result.Err = readBody(body, handler, wellFormed);
  if (!wellFormed) result.Value = VersionInfo{};
  return result;
}

Result<ReportReceipt> readReportReceipt(std::string_view body) {
  Result<ReportReceipt> result;
  BodyHandler handler(
      nullptr, {{"id", &result.Value.ID}, {"key", &result.Value.Key}, {"url", &result.Value.URL}});
  bool wellFormed = false;
  // A body cut short (the time limit ran out while it was read) keeps the
  // members completed before the cut.
  result.Err = readBody(body, handler, wellFormed);
  return result;
}

namespace {

const char kNotReport[] = "документ не является отчётом";

// Reads a report document into a Report. Every object kind has a fixed set
// of members; the handler keeps a stack of what it is inside of and fails at
// the first value that does not fit, which stops the parse.
class ReportHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReportHandler> {
 public:
  explicit ReportHandler(Report& report) : report_(report) {}

  bool failed() const { return failed_; }
  bool tooDeep() const { return tooDeep_; }

  bool Null() { return scalar(Kind::Null, {}, false); }
  bool Bool(bool value) { return scalar(Kind::Flag, {}, value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Kind::Number, std::string_view(text, length), false);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Kind::Text, std::string_view(text, length), false);
  }
  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (frames_.back().What == Frame::Skip) return true;
    std::string_view key(text, length);
    member_ = -1;
    const auto& keys = memberKeys(frames_.back().What);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) member_ = static_cast<int>(i);
    return true;
  }

 private:
  enum class Kind { Null, Flag, Number, Text };
  struct Frame {
    enum Type { Report, Servers, Check, Result, Trace, Hop, Skip } What;
    unsigned Seen = 0;  // bit per member index
    int Index = 0;      // Result: which result; Trace: which trace
  };

  // Members per object kind, in the writer's order; the required ones lead.
  static const std::vector<std::string_view>& memberKeys(Frame::Type type) {
    static const std::vector<std::string_view> kReport = {"timestamp", "os", "version", "player_ip",
                                                          "servers"};
    static const std::vector<std::string_view> kCheck = {
        "name", "host", "port", "icmp", "tcp", "udp", "icmp_trace", "tcp_trace", "udp_trace"};
    static const std::vector<std::string_view> kResult = {"ok", "ms", "err"};
    static const std::vector<std::string_view> kHop = {"ttl", "ip", "host", "ms", "lost"};
    static const std::vector<std::string_view> kNone;
    switch (type) {
      case Frame::Report:
        return kReport;
      case Frame::Check:
        return kCheck;
      case Frame::Result:
        return kResult;
      case Frame::Hop:
        return kHop;
      default:
        return kNone;
    }
  }
  static unsigned requiredMembers(Frame::Type type) {
    switch (type) {
      case Frame::Report:
        return 0x1F;
      case Frame::Check:
        return 0x3F;
      case Frame::Result:
        return 0x1;
      case Frame::Hop:
        return 0x1;
      default:
        return 0;
    }
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  ServerCheck& check() { return report_.Servers.back(); }
  ProtoResult& protoResult(int index) {
    return index == 0 ? check().ICMP : index == 1 ? check().TCP : check().UDP;
  }
  std::vector<HopInfo>& trace(int index) {
    return index == 0 ? check().ICMPTrace : index == 1 ? check().TCPTrace : check().UDPTrace;
  }

  // Stores a scalar member's value; false when its kind is wrong.
  bool storeScalar(Frame::Type type, int member, Kind kind, std::string_view text, bool flag) {
    auto asText = [&](std::string& field) {
      if (kind != Kind::Text) return false;
      field = std::string(text);
      return true;
    };
    auto asInteger = [&](std::int64_t& field) {
      if (kind != Kind::Number) return false;
      auto value = strictInteger(text);
      if (!value) return false;
      field = *value;
      return true;
    };
    auto asFlag = [&](bool& field) {
      if (kind != Kind::Flag) return false;
      field = flag;
      return true;
    };
    switch (type) {
      case Frame::Report:
        switch (member) {
          case 0:
            return asText(report_.Timestamp);
          case 1:
            return asText(report_.OS);
          case 2:
            return asText(report_.Version);
          case 3:
            return asText(report_.PlayerIP);
        }
        return false;
      case Frame::Check:
        switch (member) {
          case 0:
            return asText(check().Name);
          case 1:
            return asText(check().Host);
          case 2:
            return asInteger(check().Port);
        }
        return false;
      case Frame::Result: {
        ProtoResult& result = protoResult(frames_.back().Index);
        switch (member) {
          case 0:
            return asFlag(result.OK);
          case 1:
            return asInteger(result.Ms);
          case 2:
            return asText(result.Err);
        }
        return false;
      }
      case Frame::Hop: {
        HopInfo& hop = trace(frames_.back().Index).back();
        switch (member) {
          case 0:
            return asInteger(hop.TTL);
          case 1:
            return asText(hop.IP);
          case 2:
            return asText(hop.Host);
          case 3:
            return asInteger(hop.Ms);
          case 4:
            return asFlag(hop.Lost);
        }
        return false;
      }
      default:
        return false;
    }
  }

  bool scalar(Kind kind, std::string_view text, bool flag) {
    if (frames_.empty()) return fail();
    Frame& frame = frames_.back();
    if (frame.What == Frame::Skip) return true;
    if (frame.What == Frame::Servers || frame.What == Frame::Trace) return fail();
    int member = member_;
    member_ = -1;
    if (member < 0) return true;  // a member of another key
    if (!storeScalar(frame.What, member, kind, text, flag)) return fail();
    frame.Seen |= 1u << member;
    return true;
  }

  bool start(bool object) {
    if (++depth_ > kMaxJSONDepth) {
      tooDeep_ = true;
      return false;
    }
    if (frames_.empty()) {
      if (!object) return fail();
      frames_.push_back({Frame::Report});
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.What == Frame::Skip) {
      ++skipDepth_;
      return true;
    }
    if (frame.What == Frame::Servers) {
      if (!object) return fail();
      report_.Servers.emplace_back();
      frames_.push_back({Frame::Check});
      return true;
    }
    if (frame.What == Frame::Trace) {
      if (!object) return fail();
      trace(frame.Index).emplace_back();
      frames_.push_back({Frame::Hop, 0, frame.Index});
      return true;
    }
    int member = member_;
    member_ = -1;
    if (member < 0) {
      frames_.push_back({Frame::Skip});
      skipDepth_ = 0;
      return true;
    }
    frame.Seen |= 1u << member;
    if (frame.What == Frame::Report && member == 4 && !object) {
      report_.Servers.clear();
      frames_.push_back({Frame::Servers});
      return true;
    }
    if (frame.What == Frame::Check && member >= 3 && member <= 5 && object) {
      protoResult(member - 3) = ProtoResult{};
      frames_.push_back({Frame::Result, 0, member - 3});
      return true;
    }
    if (frame.What == Frame::Check && member >= 6 && !object) {
      trace(member - 6).clear();
      frames_.push_back({Frame::Trace, 0, member - 6});
      return true;
    }
    return fail();
  }

  bool end() {
    --depth_;
    Frame& frame = frames_.back();
    if (frame.What == Frame::Skip && skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    unsigned required = requiredMembers(frame.What);
    if ((frame.Seen & required) != required) return fail();
    frames_.pop_back();
    return true;
  }

  Report& report_;
  std::vector<Frame> frames_;
  int member_ = -1;
  int depth_ = 0;
  int skipDepth_ = 0;
  bool failed_ = false;
  bool tooDeep_ = false;
};

}  // namespace

Result<Report> readReport(std::string_view body) {
  Result<Report> result;
  if (body.size() > kMaxBodyBytes) {
    result.Err = Error::make(kTooBig);
    return result;
  }
  std::string prepared = prepareBody(body);
  ReportHandler handler(result.Value);
  rapidjson::MemoryStream stream(prepared.data(), prepared.size());
  rapidjson::Reader reader;
  // No stop-when-done: text after the object fails, since the body is
  // stored as it came.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (handler.tooDeep()) {
    result.Err = Error::make(kTooDeep);
  } else if (handler.failed()) {
    result.Err = Error::make(kNotReport);
  } else if (parsed.IsError()) {
    result.Err = Error::make(kNotJSON);
  }
  if (result.Err) result.Value = Report{};
  return result;
}

}  // namespace checker
