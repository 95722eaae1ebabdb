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

// Turns the text of a report document into a Report, refusing one that is too big, nested too
// deep, not JSON or not shaped as a report. readReport checks the body and runs RapidJSON over it;
// the parser calls ReportHandler for each key, value and bracket. The handler keeps a stack of
// frames: a key selects a member through the key tables, the next value is stored in the newest
// object of that kind or opens a new frame, and a closing bracket checks the members seen. Unknown
// keys are skipped with all they hold. A refused document leaves an empty Report and an error.
const char kNotReport[] = "документ не является отчётом";

// The members of each object kind, in the writer's order.
enum class ReportMember { Timestamp, OS, Version, PlayerIP, Servers, Count };
// A member's value serves both as its index in kCheckKeys and as its bit number in Frame::Seen.
// Count must stay last and the others must keep their implicit values from 0, or the table check
// and the masks stop matching.
enum class CheckMember {
  Name,
  Host,
  Port,
  ICMP,
  TCP,
  UDP,
  ICMPTrace,
  TCPTrace,
  UDPTrace,
  Quality,
  Count
};
enum class ResultMember { OK, Ms, Err, Count };
enum class HopMember { TTL, IP, Host, Ms, Lost, Count };
// With 18 members this is the largest set, well within the 32 bits of a mask. Sent to Series
// describe the stream; the rest belong to the quality object itself.
enum class QualityMember {
  Seconds,
  IntervalMs,
  Sent,
  Answered,
  LostUp,
  LostDown,
  LostUnknown,
  RTT,
  JitterUp,
  JitterDown,
  Reordered,
  Duplicated,
  ScheduleError,
  Series,
  Hops,
  LossFromTTL,
  UDPArrived,
  Error,
  Count
};
enum class RTTMember { Min, P50, P95, P99, Max, Count };
enum class SecondMember { Sent, Lost, P50, Max, Count };
enum class QualityHopMember { TTL, IP, Sent, Answered, P50, Max, Count };

// A member's JSON key. The tables list every member once, in its enum's
// order (checked below), so a member added to an enum without its key, or
// out of place, fails to compile.
template <class Member>
struct MemberKey {
  // Used only by the compile-time order check; lookups compare Key and return the position.
  Member Which;
  std::string_view Key;
};

constexpr MemberKey<ReportMember> kReportKeys[] = {{ReportMember::Timestamp, "timestamp"},
                                                   {ReportMember::OS, "os"},
                                                   {ReportMember::Version, "version"},
                                                   {ReportMember::PlayerIP, "player_ip"},
                                                   {ReportMember::Servers, "servers"}};
// The order here must be that of CheckMember, since a position found in this table is cast
// straight to the enum: "udp" is found at 5, which is CheckMember::UDP.
constexpr MemberKey<CheckMember> kCheckKeys[] = {{CheckMember::Name, "name"},
                                                 {CheckMember::Host, "host"},
                                                 {CheckMember::Port, "port"},
                                                 {CheckMember::ICMP, "icmp"},
                                                 {CheckMember::TCP, "tcp"},
                                                 {CheckMember::UDP, "udp"},
                                                 {CheckMember::ICMPTrace, "icmp_trace"},
                                                 {CheckMember::TCPTrace, "tcp_trace"},
                                                 {CheckMember::UDPTrace, "udp_trace"},
                                                 {CheckMember::Quality, "quality"}};
constexpr MemberKey<ResultMember> kResultKeys[] = {
    {ResultMember::OK, "ok"}, {ResultMember::Ms, "ms"}, {ResultMember::Err, "err"}};
constexpr MemberKey<HopMember> kHopKeys[] = {{HopMember::TTL, "ttl"},
                                             {HopMember::IP, "ip"},
                                             {HopMember::Host, "host"},
                                             {HopMember::Ms, "ms"},
                                             {HopMember::Lost, "lost"}};

// Only the keys carry units; the enum names leave them out, so RTT is read from "rtt_us" and
// ScheduleError from "schedule_error_us".
constexpr MemberKey<QualityMember> kQualityKeys[] = {
    {QualityMember::Seconds, "seconds"},
    {QualityMember::IntervalMs, "interval_ms"},
    {QualityMember::Sent, "sent"},
    {QualityMember::Answered, "answered"},
    {QualityMember::LostUp, "lost_up"},
    {QualityMember::LostDown, "lost_down"},
    {QualityMember::LostUnknown, "lost_unknown"},
    {QualityMember::RTT, "rtt_us"},
    {QualityMember::JitterUp, "jitter_up_us"},
    {QualityMember::JitterDown, "jitter_down_us"},
    {QualityMember::Reordered, "reordered"},
    {QualityMember::Duplicated, "duplicated"},
    {QualityMember::ScheduleError, "schedule_error_us"},
    {QualityMember::Series, "series"},
    {QualityMember::Hops, "hops"},
    {QualityMember::LossFromTTL, "loss_from_ttl"},
    {QualityMember::UDPArrived, "udp_arrived"},
    {QualityMember::Error, "error"}};
constexpr MemberKey<RTTMember> kRTTKeys[] = {{RTTMember::Min, "min"},
                                             {RTTMember::P50, "p50"},
                                             {RTTMember::P95, "p95"},
                                             {RTTMember::P99, "p99"},
                                             {RTTMember::Max, "max"}};
constexpr MemberKey<SecondMember> kSecondKeys[] = {{SecondMember::Sent, "sent"},
                                                   {SecondMember::Lost, "lost"},
                                                   {SecondMember::P50, "p50_us"},
                                                   {SecondMember::Max, "max_us"}};
constexpr MemberKey<QualityHopMember> kQualityHopKeys[] = {
    {QualityHopMember::TTL, "ttl"},    {QualityHopMember::IP, "ip"},
    {QualityHopMember::Sent, "sent"},  {QualityHopMember::Answered, "answered"},
    {QualityHopMember::P50, "p50_us"}, {QualityHopMember::Max, "max_us"}};

// Proves that position i holds the member with value i, which findMember's callers rely on. If the
// P50 and P95 rows of kRTTKeys were swapped, keys[1].Which would be P95 (2) instead of 1 and the
// assertion below would fail.
template <class Member, std::size_t N>
constexpr bool listsEveryMemberInOrder(const MemberKey<Member> (&keys)[N]) {
  // Catches a row left out at the end, which the loop alone would not notice: four rows for
  // RTTMember give N = 4 against a Count of 5.
  if (N != static_cast<std::size_t>(Member::Count)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i].Which != static_cast<Member>(i) || keys[i].Key.empty()) return false;
  return true;
}
// A new table needs its own assertion here; without it a misplaced row would compile and store
// values in the wrong field.
static_assert(listsEveryMemberInOrder(kReportKeys));
static_assert(listsEveryMemberInOrder(kCheckKeys));
static_assert(listsEveryMemberInOrder(kResultKeys));
static_assert(listsEveryMemberInOrder(kHopKeys));
static_assert(listsEveryMemberInOrder(kQualityKeys));
static_assert(listsEveryMemberInOrder(kRTTKeys));
static_assert(listsEveryMemberInOrder(kSecondKeys));
static_assert(listsEveryMemberInOrder(kQualityHopKeys));

// The keys are a few bytes each: compared in place, not through a call to
// memcmp for every candidate of every key read.
constexpr bool sameKey(std::string_view a, std::string_view b) {
  // Differing lengths settle most candidates before any character is read, and the loop below
  // relies on equal lengths to index b.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The index of key's member in keys, or -1.
template <class Member, std::size_t N>
int findMember(const MemberKey<Member> (&keys)[N], std::string_view key) {
  // A linear search is enough, as the longest table has 18 rows. The match is exact and
  // case-sensitive, so "OS" is not "os" and counts as an unknown key.
  for (std::size_t i = 0; i < N; ++i)
    if (sameKey(keys[i].Key, key)) return static_cast<int>(i);
  return -1;
}

// Room made at the first element, so a usual document grows no vector
// element by element: a checker's trace has at most 20 hops, and a pass
// rarely checks more than 16 targets.
constexpr std::size_t kHopsAtFirst = 20;
// Reserving changes only the capacity: a report with more targets still grows past this number.
constexpr std::size_t kTargetsAtFirst = 16;
// More entries than any limit allows in a quality series or hop list: the
// reader stops there rather than fill memory (the limits say how many).
constexpr std::size_t kMaxQualityEntries = 4096;

// The members seen of an object are a bit each.
template <class Member>
constexpr unsigned bitOf(Member member) {
  // Shifting a 32-bit unsigned by 32 or more is undefined, so an enum that outgrows the mask is
  // stopped at compile time.
  static_assert(static_cast<unsigned>(Member::Count) <= 32, "too many members for the mask");
  return 1u << static_cast<unsigned>(member);
}
template <class Member>
constexpr unsigned maskOf(std::initializer_list<Member> members) {
  // For example, the kCheckRequired list below covers bits 0 to 5 and gives 63; a check without
  // "port" (bit 2) has at most 59 of it and is refused when its object closes.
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
// "ms" and "err" may be missing, in which case the fields keep the values of a fresh ProtoResult.
constexpr unsigned kResultRequired = maskOf({ResultMember::OK});
// A hop needs only its TTL; its address, host, time and lost flag may each be left out.
constexpr unsigned kHopRequired = maskOf({HopMember::TTL});
constexpr unsigned kQualityRequired = maskOf({QualityMember::Seconds, QualityMember::IntervalMs});
// The stream's members come all together or not at all (rtt_us and the
// jitters may be left out of a stream without enough answers).
constexpr unsigned kStreamMembers =
    maskOf({QualityMember::Sent, QualityMember::Answered, QualityMember::LostUp,
            QualityMember::LostDown, QualityMember::LostUnknown, QualityMember::Reordered,
            QualityMember::Duplicated, QualityMember::ScheduleError, QualityMember::Series});
// These are accepted only beside a complete stream; end() refuses them on their own.
constexpr unsigned kStreamOptional =
    maskOf({QualityMember::RTT, QualityMember::JitterUp, QualityMember::JitterDown});
// Sets a bit for each member: Count is 5, so (1 << 5) - 1 = 31, bits 0 to 4. A member added to the
// enum becomes required without a change here, unlike in the lists above.
constexpr unsigned kRTTRequired = (1u << static_cast<unsigned>(RTTMember::Count)) - 1;
constexpr unsigned kSecondRequired = (1u << static_cast<unsigned>(SecondMember::Count)) - 1;
constexpr unsigned kQualityHopRequired = (1u << static_cast<unsigned>(QualityHopMember::Count)) - 1;

// Reads a report document into a Report. Every object kind has a fixed set
// of members; the handler keeps a stack of what it is inside of and fails at
// the first value that does not fit, which stops the parse.
class ReportHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ReportHandler> {
 public:
  // Keeps a reference and fills the report as the parse goes, so the report must outlive the
  // handler and is left half filled when the parse fails.
  explicit ReportHandler(Report& report) : report_(report) {}

  bool failed() const { return failed_; }
  bool tooDeep() const { return tooDeep_; }

  // No member takes a null: under a known key it fails the document, under an unknown key it is
  // skipped like other values.
  bool Null() { return scalar(Kind::Null, {}, false); }
  bool Bool(bool value) { return scalar(Kind::Flag, {}, value); }
  // The parser is run with numbers as strings, so each number arrives here as its written text and
  // none through the typed number callbacks.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Kind::Number, std::string_view(text, length), false);
  }
  // The text lies in the parser's own memory and is valid only for this call, so storeScalar
  // copies it into the field.
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar(Kind::Text, std::string_view(text, length), false);
  }
  // Objects and arrays share start() and end(); the flag tells start() which bracket it was, so it
  // can refuse an array where an object belongs and the reverse.
  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  // The member count RapidJSON passes is not used: it includes unknown and repeated keys, while
  // Seen tells which known members came.
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Keys inside a skipped value must not be looked up, or a nested "name" could be taken for a
    // member of the report.
    if (frames_.back().What == Frame::Skip) return true;
    // Remembers the member for the value that follows, or -1 for an unknown key. scalar() or
    // start() takes it and resets it, so it serves one value.
    member_ = findKey(frames_.back().What, std::string_view(text, length));
    return true;
  }

 private:
  // The kind of a value as it stands in the JSON; storeScalar compares it with what the field
  // needs, so the string "80" is not accepted as a port.
  enum class Kind { Null, Flag, Number, Text };
  // One object or array the parser is inside of. A frame holds no pointer to its data: the data is
  // found again through the last element of each vector, since growing a vector moves its
  // elements.
  struct Frame {
    enum Type {
      Report,
      Servers,
      Check,
      Result,
      Trace,
      Hop,
      Quality,
      RTT,
      Series,
      Second,
      QualityHops,
      QualityHop,
      Skip
    } What;
    // A repeated key sets the same bit again, so duplicates pass and the later value replaces the
    // earlier one.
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
      case Frame::Quality:
        return findMember(kQualityKeys, key);
      case Frame::RTT:
        return findMember(kRTTKeys, key);
      case Frame::Second:
        return findMember(kSecondKeys, key);
      case Frame::QualityHop:
        return findMember(kQualityHopKeys, key);
      // Array frames land here, but the parser reports keys only inside objects, and Key() returns
      // before this for a skipped one.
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
      case Frame::Quality:
        return kQualityRequired;
      case Frame::RTT:
        return kRTTRequired;
      case Frame::Second:
        return kSecondRequired;
      case Frame::QualityHop:
        return kQualityHopRequired;
      // Arrays and skipped values require nothing, so end() simply pops them.
      default:
        return 0;
    }
  }

  // Returns false so that callers can write "return fail()"; RapidJSON stops at the first false
  // from a handler. The flag lets readReport tell a wrong shape from a syntax error.
  bool fail() {
    failed_ = true;
    return false;
  }

  // The server being read is the last in the list. Valid only inside a Check frame or below it,
  // where start() has added one.
  ServerCheck& check() { return report_.Servers.back(); }
  // Start() fills the optional before it pushes the Quality frame, so this may be used only within
  // that frame.
  QualityReport& quality() { return *check().Quality; }
  // Created by whichever stream member comes first, so the keys may come in any order. end() then
  // makes sure that a stream created this way is complete.
  QualityStream& stream() {
    if (!quality().Stream) quality().Stream.emplace();
    return *quality().Stream;
  }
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
  // The array counterpart of protoResult: start() uses a non-null answer to recognise a trace
  // member and to find the vector to add hops to.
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
    // Fails on a number that strictInteger gives no value for, leaving the field untouched.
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
          // Reached by "servers" given as a plain value, such as "servers": 5. The defaults in the
          // cases below refuse nested members in the same way.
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
        // Frame::Of tells which of the three results this is. Result frames are pushed only for
        // members protoResult knows, so the pointer is not null here.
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
        // The Hop frame carries its trace's member in Of, and the hop being read is the last of
        // that vector.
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
      case Frame::Quality: {
        QualityReport& q = quality();
        // Parses into a local first, so the optional is set only by a valid number; a missing
        // member stays empty and can be told from zero.
        auto asOptional = [&](std::optional<std::int64_t>& field) {
          std::int64_t value = 0;
          if (!asInteger(value)) return false;
          field = value;
          return true;
        };
        switch (static_cast<QualityMember>(member)) {
          case QualityMember::Seconds:
            return asInteger(q.Seconds);
          case QualityMember::IntervalMs:
            return asInteger(q.IntervalMs);
          case QualityMember::Sent:
            return asInteger(stream().Sent);
          case QualityMember::Answered:
            return asInteger(stream().Answered);
          case QualityMember::LostUp:
            return asInteger(stream().LostUp);
          case QualityMember::LostDown:
            return asInteger(stream().LostDown);
          case QualityMember::LostUnknown:
            return asInteger(stream().LostUnknown);
          case QualityMember::JitterUp:
            return asOptional(stream().JitterUpUs);
          case QualityMember::JitterDown:
            return asOptional(stream().JitterDownUs);
          case QualityMember::Reordered:
            return asInteger(stream().Reordered);
          case QualityMember::Duplicated:
            return asInteger(stream().Duplicated);
          case QualityMember::ScheduleError:
            return asInteger(stream().ScheduleErrorUs);
          case QualityMember::LossFromTTL:
            return asOptional(q.LossFromTTL);
          case QualityMember::UDPArrived:
            return asOptional(q.UDPArrived);
          case QualityMember::Error:
            return asText(q.Error);
          default:
            return false;
        }
      }
      case Frame::RTT: {
        // The optional was filled when the RTT frame was pushed, so it holds a value here.
        QualityRTT& rtt = *stream().RTT;
        switch (static_cast<RTTMember>(member)) {
          case RTTMember::Min:
            return asInteger(rtt.Min);
          case RTTMember::P50:
            return asInteger(rtt.P50);
          case RTTMember::P95:
            return asInteger(rtt.P95);
          case RTTMember::P99:
            return asInteger(rtt.P99);
          case RTTMember::Max:
            return asInteger(rtt.Max);
          default:
            return false;
        }
      }
      case Frame::Second: {
        QualitySecond& second = stream().Series.back();
        switch (static_cast<SecondMember>(member)) {
          case SecondMember::Sent:
            return asInteger(second.Sent);
          case SecondMember::Lost:
            return asInteger(second.Lost);
          case SecondMember::P50:
            return asInteger(second.P50Us);
          case SecondMember::Max:
            return asInteger(second.MaxUs);
          default:
            return false;
        }
      }
      case Frame::QualityHop: {
        QualityHop& hop = quality().Hops.back();
        switch (static_cast<QualityHopMember>(member)) {
          case QualityHopMember::TTL:
            return asInteger(hop.TTL);
          case QualityHopMember::IP:
            return asText(hop.IP);
          case QualityHopMember::Sent:
            return asInteger(hop.Sent);
          case QualityHopMember::Answered:
            return asInteger(hop.Answered);
          case QualityHopMember::P50:
            return asInteger(hop.P50Us);
          case QualityHopMember::Max:
            return asInteger(hop.MaxUs);
          default:
            return false;
        }
      }
      default:
        return false;
    }
  }

  bool scalar(Kind kind, std::string_view text, bool flag) {
    // A document that is a bare value, such as 5 or "text", is valid JSON but not a report.
    if (frames_.empty()) return fail();
    Frame& frame = frames_.back();
    if (frame.What == Frame::Skip) return true;
    // These arrays hold objects only. The test must come before member_ is used: it is -1 inside
    // an array, and a stray value would pass as one under an unknown key.
    if (frame.What == Frame::Servers || frame.What == Frame::Trace || frame.What == Frame::Series ||
        frame.What == Frame::QualityHops)
      return fail();
    // Taken and cleared at once, so that the member cannot be applied to a second value.
    int member = member_;
    member_ = -1;
    if (member < 0) return true;  // a member of another key
    if (!storeScalar(frame, member, kind, text, flag)) return fail();
    // The same bit as bitOf(member), set only once the value is stored.
    frame.Seen |= 1u << member;
    return true;
  }

  bool start(bool object) {
    // Counts each open object and array, skipped ones included, so an unknown key cannot hide deep
    // nesting. Depth kMaxJSONDepth itself is still accepted. Only tooDeep_ is set here, which
    // gives the case its own error message.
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
      // One Skip frame stands for a whole unknown value, and the counter tracks brackets inside
      // it. In "x": [[1], {}] the outer bracket pushes the frame with 0, each inner one goes to 1
      // and back to 0, and the last bracket finds 0 and pops the frame.
      ++skipDepth_;
      return true;
    }
    if (frame.What == Frame::Servers) {
      if (!object) return fail();
      if (report_.Servers.empty()) report_.Servers.reserve(kTargetsAtFirst);
      // The element is added before its frame is pushed, because check() will take the last server
      // as the one being read.
      report_.Servers.emplace_back();
      frames_.push_back({Frame::Check});
      return true;
    }
    if (frame.What == Frame::Trace) {
      if (!object) return fail();
      std::vector<HopInfo>& hops = *trace(frame.Of);
      if (hops.empty()) hops.reserve(kHopsAtFirst);
      hops.emplace_back();
      // Passes the trace's member on to the hop, as storeScalar sees only the top frame.
      frames_.push_back({Frame::Hop, 0, frame.Of});
      return true;
    }
    if (frame.What == Frame::Series || frame.What == Frame::QualityHops) {
      if (!object) return fail();
      // The document limits refuse more; a hostile array stops here.
      const bool series = frame.What == Frame::Series;
      std::size_t count = series ? stream().Series.size() : quality().Hops.size();
      // Tested before adding, so the 4096th entry is accepted and the 4097th fails the document.
      if (count >= kMaxQualityEntries) return fail();
      if (series) {
        stream().Series.emplace_back();
      } else {
        quality().Hops.emplace_back();
      }
      frames_.push_back({series ? Frame::Second : Frame::QualityHop});
      return true;
    }
    // From here on the frame is an object whose key has just been read; the array and Skip frames
    // were dealt with above.
    int member = member_;
    member_ = -1;
    if (member < 0) {
      frames_.push_back({Frame::Skip});
      skipDepth_ = 0;
      return true;
    }
    // Must come before the pushes below: they may move the stack's storage and leave the frame
    // reference dangling. Marking early does no harm, as a failure inside the nested value ends
    // the whole parse.
    frame.Seen |= 1u << member;
    if (frame.What == Frame::Report && member == static_cast<int>(ReportMember::Servers) &&
        !object) {
      // A repeated "servers" key starts over, so the last list wins instead of being joined to the
      // first. The clears and resets below do the same for their members.
      report_.Servers.clear();
      frames_.push_back({Frame::Servers});
      return true;
    }
    if (frame.What == Frame::Check) {
      const auto which = static_cast<CheckMember>(member);
      // The bracket must fit as well as the key: "icmp": [] passes this test by and ends at the
      // fail() below.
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
      if (which == CheckMember::Quality && object) {
        // Replaces an earlier quality object together with its stream, and the new frame starts
        // with no members seen, so two partial objects cannot add up to a complete one.
        check().Quality.emplace();
        frames_.push_back({Frame::Quality});
        return true;
      }
    }
    if (frame.What == Frame::Quality) {
      const auto which = static_cast<QualityMember>(member);
      if (which == QualityMember::RTT && object) {
        stream().RTT.emplace();
        frames_.push_back({Frame::RTT});
        return true;
      }
      if (which == QualityMember::Series && !object) {
        stream().Series.clear();
        frames_.push_back({Frame::Series});
        return true;
      }
      if (which == QualityMember::Hops && !object) {
        quality().Hops.clear();
        frames_.push_back({Frame::QualityHops});
        return true;
      }
    }
    // A known member with the wrong kind of bracket, such as "name": {} or "servers": {}. Unknown
    // keys do not get here, as they became Skip frames above.
    return fail();
  }

  bool end() {
    --depth_;
    Frame& frame = frames_.back();
    // Closes a bracket inside the skipped value; the value's own closing bracket comes with the
    // counter at 0 and goes on to the pop.
    if (frame.What == Frame::Skip && skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    unsigned required = requiredMembers(frame.What);
    // Compares only the required bits, so optional members may be present or not. Without "os"
    // (bit 1) a report has 29 of the required 31 and fails.
    if ((frame.Seen & required) != required) return fail();
    if (frame.What == Frame::Quality) {
      const unsigned stream = frame.Seen & kStreamMembers;
      // Either none of the nine stream members or all of them: "sent" without "series" is refused,
      // while a quality object with only its length, interval and error passes.
      if (stream != 0 && stream != kStreamMembers) return fail();
      // An RTT or jitter alone would have made stream() create a stream with none of its counts
      // read.
      if (stream == 0 && (frame.Seen & kStreamOptional) != 0) return fail();
    }
    frames_.pop_back();
    return true;
  }

  Report& report_;
  // Outermost first; empty before the root object opens and again after it closes.
  std::vector<Frame> frames_;
  // The member whose value comes next, as an index in the current object's key table; -1 for an
  // unknown key and inside arrays.
  int member_ = -1;
  // Open brackets in all. It can exceed the number of frames, since a skipped value has a single
  // frame however deep it goes.
  int depth_ = 0;
  // Open brackets inside the current Skip frame, not counting the one that pushed it.
  int skipDepth_ = 0;
  bool failed_ = false;
  bool tooDeep_ = false;
};

}  // namespace

Result<Report> readReport(std::string_view body) {
  Result<Report> result;
  // Checked first, so that an oversized body is neither scanned nor copied; a body of exactly
  // kMaxBodyBytes is accepted.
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
  // Declared here to live through the whole parse, as a view into it would dangle if it went
  // sooner.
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
  // Tests the prepared text and not the original body, since that is what the parser reads.
  if (isValidUTF8(prepared)) {
    // Strings decoded in place, in a copy of the body, rather than byte by
    // byte onto the reader's stack: the same reading with less copying
    // (the copy's own NUL ends it, as the stream's end does).
    std::string copy(prepared);
    // Decoding in place overwrites the buffer, so it needs a copy of its own. The copy ends with
    // this block, which is fine because the handler has copied each string into the report by
    // then.
    rapidjson::InsituStringStream inPlace(copy.data());
    parsed = reader.Parse<kFlags | rapidjson::kParseInsituFlag>(inPlace, handler);
  } else {
    // Reads by pointer and length and leaves the text unchanged, so no copy is made here. Invalid
    // bytes in a string become a parse error, reported as not JSON.
    rapidjson::MemoryStream stream(prepared.data(), prepared.size());
    parsed = reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(stream, handler);
  }
  // The handler's flags come before the parser's result: when the handler returns false, RapidJSON
  // reports an error too, and testing that first would call every misshapen report invalid JSON.
  if (handler.tooDeep()) {
    result.Err = Error::make(ErrorKind::BadInput, kReadTooDeep);
  } else if (handler.failed()) {
    result.Err = Error::make(ErrorKind::BadInput, kNotReport);
  } else if (parsed.IsError()) {
    result.Err = Error::make(ErrorKind::BadInput, kReadNotJSON);
  }
  // Drops whatever was read before the failure, so a caller does not get a partial report along
  // with an error.
  if (result.Err) result.Value = Report{};
  return result;
}

}  // namespace checker
