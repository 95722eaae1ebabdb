// The three body readers: server list, version and receipt. RapidJSON's SAX
// reader drives a small state machine, so a body is read once, without a
// document tree, and a hostile body can neither nest deep nor grow big.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "formats/records.h"
#include "formats/records_json.h"

namespace checker {
namespace {

const char kWrongKind[] = "неверный тип значения в ответе";

// How well a member's key matched a field: the exact key outranks a match
// without regard to case, whatever the order of the members.
enum Rank { kNoMatch = 0, kCaseInsensitive = 1, kExact = 2, kRankCount };

// One field of the object being read. The member of the highest rank fills
// it (the last of equal rank, like a repeated key); a wrong kind in that
// rank's member fails the read.
struct Field {
  std::string_view Key;
  std::string* Text = nullptr;
  std::vector<std::int64_t>* Ints = nullptr;
  int Rank = kNoMatch;
  std::array<bool, kRankCount> WrongKind{};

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

// What a field is read into: a text or an integer list.
struct FieldBinding {
  const char* Key;
  std::string* Text = nullptr;
  std::vector<std::int64_t>* Ints = nullptr;
};

// The most fields an object of any body has (the receipt's three, a server
// list entry's three); binding more fails to compile.
constexpr std::size_t kMaxFields = 3;

// A list entry's fields, bound to the entry being read.
std::array<FieldBinding, 3> entryFields(ServerEntry& entry) {
  return {{{"name", &entry.Name}, {"host", &entry.Host}, {"ports", nullptr, &entry.Ports}}};
}

class BodyHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BodyHandler> {
 public:
  // A list: its entries go to list.
  explicit BodyHandler(std::vector<ServerEntry>* list) : shape_(Shape::List), list_(list) {}
  // A record: its members fill the bound fields.
  template <std::size_t N>
  explicit BodyHandler(const std::array<FieldBinding, N>& fields)
      : shape_(Shape::Record), list_(nullptr) {
    bind(fields);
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
    if (frames_.empty()) return true;
    std::string_view key(text, length);
    if (frames_.back() == Frame::Quality) {
      qualityKey_ = key == "seconds" ? 0 : key == "interval_ms" ? 1 : -1;
      return true;
    }
    if (frames_.back() != Frame::Object) return true;
    pendingField_ = -1;
    pendingRank_ = kNoMatch;
    pendingQuality_ = kNoMatch;
    if (shape_ == Shape::List) {
      int rank = key == "quality"                          ? kExact
                 : equalsIgnoringASCIICase(key, "quality") ? kCaseInsensitive
                                                           : kNoMatch;
      // As with the fields, a member that a better one already filled is
      // skipped unread.
      if (rank != kNoMatch && rank >= qualityRank_) pendingQuality_ = rank;
      if (rank != kNoMatch) return true;
    }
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
  // Quality: an entry's "quality" object.
  enum class Frame { List, Object, Ports, Quality, Skip };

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
      case Frame::Quality:
        if (qualityKey_ >= 0) {
          std::optional<std::int64_t> value;
          if (kind == Scalar::Number) value = strictInteger(text);
          qualityValues_[qualityKey_] = value;
          qualityKey_ = -1;
        }
        return true;
      case Frame::Object:
        if (pendingQuality_ != kNoMatch) {
          setQuality(pendingQuality_, kind == Scalar::Null ? QualityAsk{} : invalidQuality());
          pendingQuality_ = kNoMatch;
          return true;
        }
        memberScalar(kind, text);
        return true;
    }
    return true;
  }

  static QualityAsk invalidQuality() {
    QualityAsk ask;
    ask.State = QualityAsk::Given::Invalid;
    return ask;
  }

  void setQuality(int rank, QualityAsk ask) {
    if (rank < qualityRank_) return;
    qualityRank_ = rank;
    list_->back().Quality = ask;
  }

  // The quality object just read: Valid only with both integers in bounds.
  QualityAsk readQuality() const {
    QualityAsk ask = invalidQuality();
    const auto& seconds = qualityValues_[0];
    const auto& interval = qualityValues_[1];
    if (!seconds || !interval) return ask;
    if (*seconds < kQualityMinSeconds || *seconds > kQualityMaxSeconds) return ask;
    if (*interval < kQualityMinIntervalMs || *interval > kQualityMaxIntervalMs) return ask;
    ask.State = QualityAsk::Given::Valid;
    ask.Seconds = *seconds;
    ask.IntervalMs = *interval;
    return ask;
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
          bind(entryFields(list_->back()));
          pendingField_ = -1;
          pendingQuality_ = kNoMatch;
          qualityRank_ = kNoMatch;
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
      case Frame::Quality:
        // A composite inside quality: if it is a member we read, that
        // member is not an integer; an unknown member is skipped.
        if (qualityKey_ >= 0) qualityValues_[qualityKey_].reset();
        qualityKey_ = -1;
        pushSkip(-1, kNoMatch);
        return true;
      case Frame::Object: {
        if (pendingQuality_ != kNoMatch) {
          int rank = pendingQuality_;
          pendingQuality_ = kNoMatch;
          if (object) {
            frames_.push_back(Frame::Quality);
            qualityOpenRank_ = rank;
            qualityKey_ = -1;
            qualityValues_ = {};
          } else {
            setQuality(rank, invalidQuality());
            pushSkip(-1, kNoMatch);
          }
          return true;
        }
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
      case Frame::Quality:
        frames_.pop_back();
        setQuality(qualityOpenRank_, readQuality());
        return true;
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

  template <std::size_t N>
  void bind(const std::array<FieldBinding, N>& fields) {
    static_assert(N <= kMaxFields, "more fields than an object of a body holds: raise kMaxFields");
    for (std::size_t i = 0; i < N; ++i) {
      fields_[i].Key = fields[i].Key;
      fields_[i].reset(fields[i].Text, fields[i].Ints);
    }
    fieldCount_ = static_cast<int>(N);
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
  std::array<Field, kMaxFields> fields_{};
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
  // The entry's quality: the rank of the member pending a value, of the one
  // that set it so far, of the object being read, and that object's members.
  int pendingQuality_ = kNoMatch;
  int qualityRank_ = kNoMatch;
  int qualityOpenRank_ = kNoMatch;
  int qualityKey_ = -1;
  std::array<std::optional<std::int64_t>, 2> qualityValues_{};
  bool failed_ = false;
  bool tooDeep_ = false;
};

// Runs the reader over the first JSON value of body. Returns the failure, if
// any; wellFormed tells whether the value itself parsed.
Error readBody(std::string_view body, BodyHandler& handler, bool& wellFormed) {
  wellFormed = false;
  if (body.size() > kMaxBodyBytes) return Error::make(ErrorKind::BadInput, kReadTooBig);
  std::string prepared = prepareJSONBody(body);
  rapidjson::MemoryStream stream(prepared.data(), prepared.size());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (handler.tooDeep()) return Error::make(ErrorKind::BadInput, kReadTooDeep);
  if (parsed.IsError()) return Error::make(ErrorKind::BadInput, kReadNotJSON);
  wellFormed = true;
  if (handler.failed()) return Error::make(ErrorKind::BadInput, kWrongKind);
  return Error::none();
}

}  // namespace

Result<std::vector<ServerEntry>> readServerList(std::string_view body) {
  Result<std::vector<ServerEntry>> result;
  BodyHandler handler(&result.Value);
  bool wellFormed = false;
  result.Err = readBody(body, handler, wellFormed);
  if (!wellFormed) result.Value.clear();
  return result;
}

Result<VersionInfo> readVersionInfo(std::string_view body) {
  Result<VersionInfo> result;
  BodyHandler handler(std::array<FieldBinding, 1>{{{"version", &result.Value.Version}}});
  bool wellFormed = false;
  result.Err = readBody(body, handler, wellFormed);
  if (!wellFormed) result.Value = VersionInfo{};
  return result;
}

Result<ReportReceipt> readReportReceipt(std::string_view body) {
  Result<ReportReceipt> result;
  BodyHandler handler(std::array<FieldBinding, 3>{
      {{"id", &result.Value.ID}, {"key", &result.Value.Key}, {"url", &result.Value.URL}}});
  bool wellFormed = false;
  // A body cut short (the time limit ran out while it was read) keeps the
  // members completed before the cut.
  result.Err = readBody(body, handler, wellFormed);
  return result;
}

}  // namespace checker
