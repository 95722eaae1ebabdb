/*
 * Runs the text of a server list through RapidJSON's event reader and returns the first problem
 * found, or Error::none(). The reader calls the handlers of Checker, which follow the nesting in
 * depth_ and the current member in member_, and judge a value by the two together. A handler that
 * finds a fault keeps its message and byte offset and returns false, which stops the reader;
 * lineOf then turns the offset into a line. A Checker holds the state of one parse and refers to
 * the stream the reader moves along, so each text needs a new pair.
 */
#include "server_list_check.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace reportsvc {
namespace {

using checker::Error;
using checker::ErrorKind;

// Setting bit 0x20 folds ASCII letters to lower case, so "Ports" matches "ports". The keys
// compared with here are plain letters, for which no other byte folds to the same value.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Follows the list with a stream that knows where it is, and stops at the
// first thing wrong with what it learnt by then.
class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
 public:
  explicit Checker(const rapidjson::StringStream& stream) : stream_(stream) {}

  const std::string& problem() const { return problem_; }
  std::size_t problemAt() const { return problemAt_; }

  bool StartArray() {
    ++depth_;
    if (depth_ == 1) return true;
    if (depth_ == 3 && member_ == Member::Ports) {
      inPorts_ = true;
      return true;
    }
    if (depth_ == 2) return wrong("an entry must be an object {...}, not an array");
    return depth_ > 3 || member_ == Member::Other || wrong(valueIs("an array"));
  }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    // Back at depth 2 means the array of the member itself has closed; one nested deeper ends at
    // depth 3 or more and leaves inPorts_ set.
    if (depth_ == 2 && inPorts_) {
      inPorts_ = false;
      if (count == 0) return wrong("\"ports\" is empty: give at least one port");
      havePorts_ = true;
      member_ = Member::Other;
    }
    return true;
  }
  bool StartObject() {
    ++depth_;
    if (depth_ == 1) return wrong("the list must be a JSON array [...] of servers");
    if (depth_ == 2) {
      ++entry_;
      entryStart_ = stream_.Tell();
      // Cleared for each entry, or a server without a "host" would pass on the strength of the one
      // before it.
      haveName_ = haveHost_ = havePorts_ = false;
      return true;
    }
    return depth_ > 3 || member_ == Member::Other || wrong(valueIs("an object"));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // Keys of objects nested inside a member are ignored, so a "name" further down does not count
    // as the server's name.
    if (depth_ != 2) return true;
    std::string_view key(text, length);
    member_ = sameKey(key, "name")    ? Member::Name
              : sameKey(key, "host")  ? Member::Host
              : sameKey(key, "ports") ? Member::Ports
                                      : Member::Other;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    if (depth_ != 1) return true;
    const std::string which = "server " + std::to_string(entry_);
    // Something missing shows only at the closing brace, so the error points back to the line
    // where the entry opened.
    if (!haveName_) return wrongAt(entryStart_, which + " has no \"name\"");
    if (!haveHost_) return wrongAt(entryStart_, which + " has no \"host\"");
    if (!havePorts_) return wrongAt(entryStart_, which + " has no \"ports\"");
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) return wrong("an entry must be an object {...}, not a text");
    if (inPorts_) return wrong("a port must be a number, not a text");
    if (depth_ != 2) return true;
    if (member_ == Member::Name || member_ == Member::Host) {
      const char* name = member_ == Member::Name ? "\"name\"" : "\"host\"";
      if (length == 0) return wrong(std::string(name) + " is empty");
      for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20)
          return wrong(std::string(name) + " holds a control character");
      (member_ == Member::Name ? haveName_ : haveHost_) = true;
    }
    member_ = Member::Other;
    return true;
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    if (depth_ == 1) return wrong("an entry must be an object {...}, not a number");
    if (inPorts_) {
      std::int64_t port = 0;
      // The end test refuses "27015.0" and "1e3", where from_chars stops early; a number too long
      // for 64 bits comes back as an error.
      auto [end, error] = std::from_chars(text, text + length, port);
      if (error != std::errc() || end != text + length || port < 1 || port > 65535)
        return wrong("port " + std::string(text, length) +
                     " is not a whole number from 1 to 65535");
      return true;
    }
    if (depth_ == 2) return member_ == Member::Other || wrong(valueIs("a number"));
    return true;
  }
  bool Default() {  // null, true, false
    if (depth_ == 1) return wrong("an entry must be an object {...}");
    if (inPorts_) return wrong("a port must be a number");
    if (depth_ == 2) return member_ == Member::Other || wrong(valueIs("null, true or false"));
    return true;
  }

 private:
  enum class Member { Name, Host, Ports, Other };

  std::string valueIs(const char* kind) const {
    switch (member_) {
      case Member::Name:
        return std::string("\"name\" must be a text, not ") + kind;
      case Member::Host:
        return std::string("\"host\" must be a text (an address or a name), not ") + kind;
      case Member::Ports:
        return std::string("\"ports\" must be an array of numbers, not ") + kind;
      case Member::Other:
        break;
    }
    return std::string("unexpected ") + kind;
  }
  // The stream is then on the line of the value being reported, since a JSON text or number cannot
  // contain a raw line break.
  bool wrong(std::string what) { return wrongAt(stream_.Tell(), std::move(what)); }
  bool wrongAt(std::size_t at, std::string what) {
    problem_ = std::move(what);
    problemAt_ = at;
    return false;
  }

  const rapidjson::StringStream& stream_;
  // Arrays and objects open now: 1 inside the list, 2 inside an entry, 3 inside a member's array
  // or object.
  int depth_ = 0;
  int entry_ = 0;
  std::size_t entryStart_ = 0;
  Member member_ = Member::Other;
  bool inPorts_ = false;
  bool haveName_ = false, haveHost_ = false, havePorts_ = false;
  std::string problem_;
  std::size_t problemAt_ = 0;
};

// The line of a byte offset, counted from 1.
std::size_t lineOf(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace

Error checkServerList(std::string_view text) {
  // The reader reads up to a terminating zero.
  if (std::size_t zero = text.find('\0'); zero != std::string_view::npos)
    return Error::make(ErrorKind::BadInput,
                       "line " + std::to_string(lineOf(text, zero)) + ": a zero byte");
  // A string_view need not end in a zero, which StringStream relies on. The stream points into
  // this copy, so it must live through the parse; offsets are the same in both.
  const std::string copy(text);
  rapidjson::StringStream stream(copy.c_str());
  Checker checker(stream);
  rapidjson::Reader reader;
  // Numbers come as text so that RawNumber can quote them as written, and the iterative parser
  // keeps deep nesting off the call stack.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag |
                              rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, checker);
  // Asked first, because a handler's false also makes the parse result an error, with a far less
  // useful message.
  if (!checker.problem().empty())
    return Error::make(
        ErrorKind::BadInput,
        "line " + std::to_string(lineOf(text, checker.problemAt())) + ": " + checker.problem());
  if (parsed.IsError())
    return Error::make(ErrorKind::BadInput,
                       "line " + std::to_string(lineOf(text, parsed.Offset())) +
                           ": not JSON: " + rapidjson::GetParseError_En(parsed.Code()));
  return Error::none();
}

}  // namespace reportsvc
