// The report reader: RapidJSON's SAX reader drives a stack of the objects
// the reader is inside of, each kind with its named members.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <initializer_list>

#include "base/text.h"
#include "formats/records.h"
#include "formats/records_json.h"

namespace checker {
namespace {

const char kNotReport[] = "документ не является отчётом";

// The members of each object kind, in the writer's order.
enum class ReportMember { Timestamp, OS, Version, PlayerIP, Servers, Count };
enum class CheckMember { Name, Host, Port, ICMP, TCP, UDP, ICMPTrace, TCPTrace, UDPTrace, Count };
enum class ResultMember { OK, Ms, Err, Count };
enum class HopMember { TTL, IP, Host, Ms, Lost, Count };

// A member's JSON key. The tables list every member once, in its enum's
// order (checked below), so a member added to an enum without its key, or
// out of place, fails to compile.
template <class Member>
struct MemberKey {
  Member Which;
  std::string_view Key;
};

constexpr MemberKey<ReportMember> kReportKeys[] = {{ReportMember::Timestamp, "timestamp"},
                                                   {ReportMember::OS, "os"},
                                                   {ReportMember::Version, "version"},
                                                   {ReportMember::PlayerIP, "player_ip"},
                                                   {ReportMember::Servers, "servers"}};
constexpr MemberKey<CheckMember> kCheckKeys[] = {{CheckMember::Name, "name"},
                                                 {CheckMember::Host, "host"},
                                                 {CheckMember::Port, "port"},
                                                 {CheckMember::ICMP, "icmp"},
                                                 {CheckMember::TCP, "tcp"},
                                                 {CheckMember::UDP, "udp"},
                                                 {CheckMember::ICMPTrace, "icmp_trace"},
                                                 {CheckMember::TCPTrace, "tcp_trace"},
                                                 {CheckMember::UDPTrace, "udp_trace"}};
constexpr MemberKey<ResultMember> kResultKeys[] = {
    {ResultMember::OK, "ok"}, {ResultMember::Ms, "ms"}, {ResultMember::Err, "err"}};
constexpr MemberKey<HopMember> kHopKeys[] = {{HopMember::TTL, "ttl"},
                                             {HopMember::IP, "ip"},
                                             {HopMember::Host, "host"},
                                             {HopMember::Ms, "ms"},
                                             {HopMember::Lost, "lost"}};

template <class Member, std::size_t N>
constexpr bool listsEveryMemberInOrder(const MemberKey<Member> (&keys)[N]) {
  if (N != static_cast<std::size_t>(Member::Count)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i].Which != static_cast<Member>(i) || keys[i].Key.empty()) return false;
  return true;
}
static_assert(listsEveryMemberInOrder(kReportKeys));
static_assert(listsEveryMemberInOrder(kCheckKeys));
static_assert(listsEveryMemberInOrder(kResultKeys));
static_assert(listsEveryMemberInOrder(kHopKeys));

// The keys are a few bytes each: compared in place, not through a call to
// memcmp for every candidate of every key read.
constexpr bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The index of key's member in keys, or -1.
template <class Member, std::size_t N>
int findMember(const MemberKey<Member> (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (sameKey(keys[i].Key, key)) return static_cast<int>(i);
  return -1;
}

// Room made at the first element, so a usual document grows no vector
// element by element: a checker's trace has at most 20 hops, and a pass
// rarely checks more than 16 targets.
constexpr std::size_t kHopsAtFirst = 20;
constexpr std::size_t kTargetsAtFirst = 16;

// The members seen of an object are a bit each.
template <class Member>
constexpr unsigned bitOf(Member member) {
  static_assert(static_cast<unsigned>(Member::Count) <= 32, "too many members for the mask");
  return 1u << static_cast<unsigned>(member);
}
template <class Member>
constexpr unsigned maskOf(std::initializer_list<Member> members) {
  unsigned mask = 0;
  for (Member member : members) mask |= bitOf(member);
  return mask;
}

// The members the writer always writes.
constexpr unsigned kReportRequired =
    maskOf({ReportMember::Timestamp, ReportMember::OS, ReportMember::Version,
            ReportMember::PlayerIP, ReportMember::Servers});
constexpr unsigned kCheckRequired = maskOf({CheckMember::Name, CheckMember::Host, CheckMember::Port,
                                            CheckMember::ICMP, CheckMember::TCP, CheckMember::UDP});
constexpr unsigned kResultRequired = maskOf({ResultMember::OK});
constexpr unsigned kHopRequired = maskOf({HopMember::TTL});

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
    member_ = findKey(frames_.back().What, std::string_view(text, length));
    return true;
  }

 private:
  enum class Kind { Null, Flag, Number, Text };
  struct Frame {
    enum Type { Report, Servers, Check, Result, Trace, Hop, Skip } What;
    unsigned Seen = 0;  // bitOf each member seen
    // Result and Trace: the check member they are, and the Hop's trace.
    CheckMember Of = CheckMember::Count;
  };

  static int findKey(Frame::Type type, std::string_view key) {
    switch (type) {
      case Frame::Report:
        return findMember(kReportKeys, key);
      case Frame::Check:
        return findMember(kCheckKeys, key);
      case Frame::Result:
        return findMember(kResultKeys, key);
      case Frame::Hop:
        return findMember(kHopKeys, key);
      default:
        return -1;
    }
  }
  static unsigned requiredMembers(Frame::Type type) {
    switch (type) {
      case Frame::Report:
        return kReportRequired;
      case Frame::Check:
        return kCheckRequired;
      case Frame::Result:
        return kResultRequired;
      case Frame::Hop:
        return kHopRequired;
      default:
        return 0;
    }
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  ServerCheck& check() { return report_.Servers.back(); }
  // The result or the trace a check member holds; null for other members.
  ProtoResult* protoResult(CheckMember member) {
    switch (member) {
      case CheckMember::ICMP:
        return &check().ICMP;
      case CheckMember::TCP:
        return &check().TCP;
      case CheckMember::UDP:
        return &check().UDP;
      default:
        return nullptr;
    }
  }
  std::vector<HopInfo>* trace(CheckMember member) {
    switch (member) {
      case CheckMember::ICMPTrace:
        return &check().ICMPTrace;
      case CheckMember::TCPTrace:
        return &check().TCPTrace;
      case CheckMember::UDPTrace:
        return &check().UDPTrace;
      default:
        return nullptr;
    }
  }

  // Stores a scalar member's value; false when its kind is wrong.
  bool storeScalar(const Frame& frame, int member, Kind kind, std::string_view text, bool flag) {
    auto asText = [&](std::string& field) {
      if (kind != Kind::Text) return false;
      field.assign(text);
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
    switch (frame.What) {
      case Frame::Report:
        switch (static_cast<ReportMember>(member)) {
          case ReportMember::Timestamp:
            return asText(report_.Timestamp);
          case ReportMember::OS:
            return asText(report_.OS);
          case ReportMember::Version:
            return asText(report_.Version);
          case ReportMember::PlayerIP:
            return asText(report_.PlayerIP);
          default:
            return false;
        }
      case Frame::Check:
        switch (static_cast<CheckMember>(member)) {
          case CheckMember::Name:
            return asText(check().Name);
          case CheckMember::Host:
            return asText(check().Host);
          case CheckMember::Port:
            return asInteger(check().Port);
          default:
            return false;
        }
      case Frame::Result: {
        ProtoResult& result = *protoResult(frame.Of);
        switch (static_cast<ResultMember>(member)) {
          case ResultMember::OK:
            return asFlag(result.OK);
          case ResultMember::Ms:
            return asInteger(result.Ms);
          case ResultMember::Err:
            return asText(result.Err);
          default:
            return false;
        }
      }
      case Frame::Hop: {
        HopInfo& hop = trace(frame.Of)->back();
        switch (static_cast<HopMember>(member)) {
          case HopMember::TTL:
            return asInteger(hop.TTL);
          case HopMember::IP:
            return asText(hop.IP);
          case HopMember::Host:
            return asText(hop.Host);
          case HopMember::Ms:
            return asInteger(hop.Ms);
          case HopMember::Lost:
            return asFlag(hop.Lost);
          default:
            return false;
        }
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
    if (!storeScalar(frame, member, kind, text, flag)) return fail();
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
      if (report_.Servers.empty()) report_.Servers.reserve(kTargetsAtFirst);
      report_.Servers.emplace_back();
      frames_.push_back({Frame::Check});
      return true;
    }
    if (frame.What == Frame::Trace) {
      if (!object) return fail();
      std::vector<HopInfo>& hops = *trace(frame.Of);
      if (hops.empty()) hops.reserve(kHopsAtFirst);
      hops.emplace_back();
      frames_.push_back({Frame::Hop, 0, frame.Of});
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
    if (frame.What == Frame::Report && member == static_cast<int>(ReportMember::Servers) &&
        !object) {
      report_.Servers.clear();
      frames_.push_back({Frame::Servers});
      return true;
    }
    if (frame.What == Frame::Check) {
      const auto which = static_cast<CheckMember>(member);
      if (ProtoResult* result = protoResult(which); result && object) {
        *result = ProtoResult{};
        frames_.push_back({Frame::Result, 0, which});
        return true;
      }
      if (std::vector<HopInfo>* hops = trace(which); hops && !object) {
        hops->clear();
        frames_.push_back({Frame::Trace, 0, which});
        return true;
      }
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
    result.Err = Error::make(ErrorKind::BadInput, kReadTooBig);
    return result;
  }
  // JSON has no place for a raw NUL, and a reader taking it for the end of
  // the text would leave what follows unread, yet stored with the body.
  if (body.find('\0') != std::string_view::npos) {
    result.Err = Error::make(ErrorKind::BadInput, kReadNotJSON);
    return result;
  }
  std::string rewritten;
  const std::string_view prepared = preparedJSONBody(body, rewritten);
  ReportHandler handler(result.Value);
  rapidjson::Reader reader;
  // No stop-when-done: text after the object fails, since the body is
  // stored as it came.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  // A body of valid UTF-8 throughout (nearly every one) needs no check of
  // each string as it is read; any other is read with the checks, so it
  // fails where and as it always did.
  rapidjson::ParseResult parsed;
  if (isValidUTF8(prepared)) {
    // Strings decoded in place, in a copy of the body, rather than byte by
    // byte onto the reader's stack: the same reading with less copying
    // (the copy's own NUL ends it, as the stream's end does).
    std::string copy(prepared);
    rapidjson::InsituStringStream inPlace(copy.data());
    parsed = reader.Parse<kFlags | rapidjson::kParseInsituFlag>(inPlace, handler);
  } else {
    rapidjson::MemoryStream stream(prepared.data(), prepared.size());
    parsed = reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, handler);
  }
  if (handler.tooDeep()) {
    result.Err = Error::make(ErrorKind::BadInput, kReadTooDeep);
  } else if (handler.failed()) {
    result.Err = Error::make(ErrorKind::BadInput, kNotReport);
  } else if (parsed.IsError()) {
    result.Err = Error::make(ErrorKind::BadInput, kReadNotJSON);
  }
  if (result.Err) result.Value = Report{};
  return result;
}

}  // namespace checker
