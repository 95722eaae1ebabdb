/*
 * Pins down what the JSON readers accept, what they refuse and what they leave filled in after a
 * failure. Most tests walk a table of labelled bodies, call one reader on each body, and compare
 * both the error and the value it returns. The readers differ in strictness: the server list keeps
 * good fields beside bad ones, a receipt keeps members finished before a cut, and a report is all
 * or nothing. The report tests also send a built report through writeReport and back, so reader
 * and writer must agree. The last test covers the text rewrite that runs ahead of the parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "formats/records.h"
#include "formats/records_json.h"

namespace checker {

// googletest finds this printer by argument-dependent lookup when a comparison of entries fails.
// It therefore has to stay in the enclosing namespace: inside the unnamed one below, the lookup
// would miss it and the message would fall back to a generic dump.
void PrintTo(const ServerEntry& entry, std::ostream* out) {
  *out << "{name \"" << entry.Name << "\", host \"" << entry.Host << "\", ports [";
  // The blank goes before each port but the first, so {80, 443} prints as [80 443] and an empty
  // list as [].
  for (std::size_t i = 0; i < entry.Ports.size(); ++i) *out << (i ? " " : "") << entry.Ports[i];
  *out << "], quality " << static_cast<int>(entry.Quality.State) << " " << entry.Quality.Seconds
       << "/" << entry.Quality.IntervalMs << "}";
}

namespace {

// UTF-8 form of U+FFFD, the character expected in place of a lone surrogate escape or an invalid
// byte. It has to be defined above kListCases, which uses it while being initialized: objects in
// one source file are initialized in the order of their definitions.
const std::string kFFFD = "\xEF\xBF\xBD";

// Builds an expected entry and leaves Quality at its default. Comparing with such an entry thus
// also expects that no quality was read, which the second entry in the Quality test relies on.
ServerEntry entry(std::string name, std::string host, std::vector<std::int64_t> ports) {
  return ServerEntry{std::move(name), std::move(host), std::move(ports)};
}

// One body for readServerList and its full expected outcome. Entries is compared even when Fails
// is true, because a failed read can still return the entries it managed to fill.
struct ListCase {
  const char* Label;
  std::string Body;
  bool Fails;
  std::vector<ServerEntry> Entries;
};

// The table runs from bodies that read, through values of the wrong kind, to text that is not
// JSON. A null element still yields an empty entry, while an element of another kind yields none:
// [1,{"name":"a"},"x",[2],true] fails and returns the single entry "a". Port numbers are not range
// checked here, so -1 and 70000 stay, but 80.0 and 8e1 fail although their value is whole. The raw
// NUL body needs the explicit length 15, or the string would end at the NUL.
const ListCase kListCases[] = {
    {"two entries",
     R"([{"name":"Москва","host":"192.0.2.10","ports":[27015,27016]},)"
     R"({"name":"B","host":"b.example.net","ports":[80]}])",
     false,
     {entry("Москва", "192.0.2.10", {27015, 27016}), entry("B", "b.example.net", {80})}},
    {"white space around tokens",
     " \n[ { \"name\" : \"A\" ,\t\"ports\" : [ 1 , 2 ] } ] \r\n",
     false,
     {entry("A", "", {1, 2})}},
    {"empty array", "[]", false, {}},
    {"null", "null", false, {}},
    {"null with space", "  null  ", false, {}},
    {"entry without ports, with null ports, with empty ports",
     R"([{"name":"a"},{"name":"b","ports":null},{"name":"c","ports":[]}])",
     false,
     {entry("a", "", {}), entry("b", "", {}), entry("c", "", {})}},
    {"repeated port kept", R"([{"ports":[80,80]}])", false, {entry("", "", {80, 80})}},
    {"negative, zero and large ports kept",
     R"([{"ports":[-1,0,70000,9223372036854775807,-9223372036854775808]}])",
     false,
     {entry("", "", {-1, 0, 70000, INT64_MAX, INT64_MIN})}},
    {"extra keys skipped",
     R"([{"id":7,"name":"a","region":{"x":[1,{"y":null}]},"host":"h","tags":["t"],"ports":[1]}])",
     false,
     {entry("a", "h", {1})}},
    {"keys in other case",
     R"([{"Name":"a","HOST":"h","pOrTs":[5]}])",
     false,
     {entry("a", "h", {5})}},
    {"exact key wins, exact first",
     R"([{"name":"exact","NAME":"other"}])",
     false,
     {entry("exact", "", {})}},
    {"exact key wins, exact last",
     R"([{"NAME":"other","name":"exact"}])",
     false,
     {entry("exact", "", {})}},
    {"repeated exact key: last wins", R"([{"name":"a","name":"b"}])", false, {entry("b", "", {})}},
    {"escaped key matches", R"([{"n\u0061me":"a"}])", false, {entry("a", "", {})}},
    {"key with non-ASCII letter does not match",
     "[{\"nam\xC3\xA9\":\"a\"}]",
     false,
     {entry("", "", {})}},
    {"key with NUL does not match", R"([{"name\u0000":"a"}])", false, {entry("", "", {})}},
    {"null member leaves field empty",
     R"([{"name":null,"host":"h"}])",
     false,
     {entry("", "h", {})}},
    {"null element is an empty entry",
     R"([null,{"name":"a"},null])",
     false,
     {entry("", "", {}), entry("a", "", {}), entry("", "", {})}},
    {"null port element", R"([{"ports":[80,null]}])", false, {entry("", "", {80, 0})}},
    {"escapes undone",
     R"([{"name":"a\"b\\c\/d\n\t\u0041\u00e9\u0434"}])",
     false,
     {entry("a\"b\\c/d\n\tAéд", "", {})}},
    {"surrogate pair", R"([{"name":"\ud83d\ude00"}])", false, {entry("\xF0\x9F\x98\x80", "", {})}},
    {"lone high surrogate", R"([{"name":"a\ud800b"}])", false, {entry("a" + kFFFD + "b", "", {})}},
    {"lone low surrogate", R"([{"name":"\udc00"}])", false, {entry(kFFFD, "", {})}},
    {"high surrogate at the end", R"([{"name":"\ud800"}])", false, {entry(kFFFD, "", {})}},
    {"two high surrogates",
     R"([{"name":"\ud800\ud800\udc00"}])",
     false,
     {entry(kFFFD + "\xF0\x90\x80\x80", "", {})}},
    {"escaped backslash before u", R"([{"name":"\\ud800"}])", false, {entry("\\ud800", "", {})}},
    {"invalid UTF-8 bytes",
     "[{\"name\":\"a\xFF\xC0\xAF"
     "b\"}]",
     false,
     {entry("a" + kFFFD + kFFFD + kFFFD + "b", "", {})}},
    {"escaped NUL kept",
     R"([{"name":"a\u0000b"}])",
     false,
     {entry(std::string("a\0b", 3), "", {})}},
    {"only the first value is read",
     R"([{"name":"a"}] [{"name":"b"}] <html>)",
     false,
     {entry("a", "", {})}},
    {"a large number outside any field is skipped",
     R"([{"x":1e400,"name":"a"}])",
     false,
     {entry("a", "", {})}},

    // Wrong kinds: the read fails, every other field is still filled.
    {"port as a string",
     R"([{"name":"a","ports":["80"]},{"name":"b"}])",
     true,
     {entry("a", "", {}), entry("b", "", {})}},
    {"port with a fraction", R"([{"name":"a","ports":[80.5]}])", true, {entry("a", "", {})}},
    {"port 80.0", R"([{"ports":[80.0]}])", true, {entry("", "", {})}},
    {"port 8e1", R"([{"ports":[8e1]}])", true, {entry("", "", {})}},
    {"port 8E+1", R"([{"ports":[8E+1]}])", true, {entry("", "", {})}},
    {"port beyond 64 bits", R"([{"ports":[9223372036854775808]}])", true, {entry("", "", {})}},
    {"port below 64 bits", R"([{"ports":[-9223372036854775809]}])", true, {entry("", "", {})}},
    {"port with 400 digits",
     "[{\"ports\":[1" + std::string(400, '0') + "]}]",
     true,
     {entry("", "", {})}},
    {"port 1e400", R"([{"name":"a","ports":[1e400],"host":"h"}])", true, {entry("a", "h", {})}},
    {"port flag", R"([{"ports":[true]}])", true, {entry("", "", {})}},
    {"port object", R"([{"ports":[{"p":1}],"host":"h"}])", true, {entry("", "h", {})}},
    {"port array", R"([{"ports":[[1]],"host":"h"}])", true, {entry("", "h", {})}},
    {"ports as a number", R"([{"ports":80,"name":"a"}])", true, {entry("a", "", {})}},
    {"ports as an object", R"([{"ports":{"a":[1]},"name":"a"}])", true, {entry("a", "", {})}},
    {"name as a number", R"([{"name":1,"host":"h","ports":[1]}])", true, {entry("", "h", {1})}},
    {"name as a flag", R"([{"name":false}])", true, {entry("", "", {})}},
    {"name as an array", R"([{"name":["a"],"host":"h"}])", true, {entry("", "h", {})}},
    {"name as an object", R"([{"name":{"a":"b"},"host":"h"}])", true, {entry("", "h", {})}},
    {"wrong exact key is not rescued by the other case",
     R"([{"Name":"a","name":1},{"name":2,"Name":"b"}])",
     true,
     {entry("", "", {}), entry("", "", {})}},
    {"wrong other-case key does not count when the exact one is right",
     R"([{"Name":1,"name":"a"},{"name":"b","Name":2}])",
     false,
     {entry("a", "", {}), entry("b", "", {})}},
    {"element that is not an object",
     R"([1,{"name":"a"},"x",[2],true])",
     true,
     {entry("a", "", {})}},
    {"object instead of array", R"({"name":"a","ports":[1]})", true, {}},
    {"text instead of array", R"("servers")", true, {}},
    {"number instead of array", "42", true, {}},

    // Not JSON: nothing is filled.
    {"empty body", "", true, {}},
    {"white space only", " \r\n", true, {}},
    {"HTML page", "<html><body>502 Bad Gateway</body></html>", true, {}},
    {"cut off", R"([{"name":"a","ports":[1]},{"name":"b)", true, {}},
    {"cut after an entry", R"([{"name":"a","ports":[1]},)", true, {}},
    {"trailing comma", R"([{"name":"a"},])", true, {}},
    {"single quotes", "[{'name':'a'}]", true, {}},
    {"leading zero", R"([{"ports":[080]}])", true, {}},
    {"plus sign", R"([{"ports":[+80]}])", true, {}},
    {"bare fraction", R"([{"ports":[.5]}])", true, {}},
    {"NaN", R"([{"ports":[NaN]}])", true, {}},
    {"raw control character in a text", "[{\"name\":\"a\nb\"}]", true, {}},
    {"bad escape", R"([{"name":"a\x"}])", true, {}},
    {"short unicode escape", R"([{"name":"\u12"}])", true, {}},
    {"comment", R"([/* c */{"name":"a"}])", true, {}},
    {"byte order mark", "\xEF\xBB\xBF[]", true, {}},
    {"raw NUL", std::string("[{\"name\":\"a\0\"}]", 15), true, {}},
};

// Checks error and value separately, since neither follows from the other: "[]" succeeds with no
// entries, and a port given as text fails with entries.
TEST(ReadServerListTest, Cases) {
  for (const ListCase& c : kListCases) {
    // The checks in this loop do not stop at a failure, so the label is what tells which row a
    // message belongs to.
    SCOPED_TRACE(c.Label);
    auto read = readServerList(c.Body);
    EXPECT_EQ(read.Err.failed(), c.Fails) << read.Err.text();
    EXPECT_EQ(read.Value, c.Entries);
  }
}

// Fixes the nesting limit from both sides. The deep value sits under a key that is otherwise
// skipped, so skipped values count towards the depth too.
TEST(ReadServerListTest, Nesting) {
  auto nested = [](int depth) {
    // The outer array and the object are two of the levels, hence depth - 2 inner arrays:
    // nested(64) has 62 of them.
    return "[{\"x\":" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
           ",\"name\":\"a\"}]";
  };
  // 64 levels are read; 65 are refused, and a very deep body does not
  // exhaust the stack.
  auto ok = readServerList(nested(64));
  EXPECT_FALSE(ok.Err) << ok.Err.text();
  EXPECT_EQ(ok.Value, std::vector<ServerEntry>{entry("a", "", {})});
  auto deep = readServerList(nested(65));
  EXPECT_TRUE(deep.Err);
  // Being too deep is not treated like a wrong kind: not even the entry that was already begun is
  // returned.
  EXPECT_TRUE(deep.Value.empty());
  // A million unclosed brackets would be refused as broken JSON anyway. What matters is that the
  // call returns at all, which a reader recursing once per bracket might not do.
  auto hostile = readServerList(std::string(1000000, '['));
  EXPECT_TRUE(hostile.Err);
}

// The limit is inclusive: a body of exactly kMaxBodyBytes reads, and one byte more is refused. The
// filling is white space inside an empty array, which is valid JSON at either length, so size is
// the only thing that can make the second read fail.
TEST(ReadServerListTest, SizeLimit) {
  // Two bytes less than the limit, to leave room for the brackets.
  std::string padding(kMaxBodyBytes - 2, ' ');
  auto atLimit = readServerList("[" + padding + "]");
  EXPECT_FALSE(atLimit.Err) << atLimit.Err.text();
  auto over = readServerList("[" + padding + " ]");
  EXPECT_TRUE(over.Err);
}

// Reads a list of 2000 entries and checks that none is lost and that their order holds. The index
// serves as both name and port, so entry 1999 must be "s1999" with port 1999.
TEST(ReadServerListTest, ManyEntries) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    // The comma goes before each entry but the first, because a trailing comma would make the body
    // invalid.
    if (i > 0) body += ',';
    body += R"({"name":"s)" + std::to_string(i) + R"(","host":"h","ports":[)" + std::to_string(i) +
            "]}";
  }
  body += "]";
  auto read = readServerList(body);
  ASSERT_FALSE(read.Err) << read.Err.text();
  // Has to be an ASSERT: with fewer entries the index 1999 below would run past the end of the
  // vector.
  ASSERT_EQ(read.Value.size(), 2000u);
  EXPECT_EQ(read.Value[1999], entry("s1999", "h", {1999}));
}

// One value for the "quality" member and the expected result. The two numbers default to 0, so the
// rows that are absent or invalid also demand that nothing half read remains:
// {"seconds":31,"interval_ms":20} must come out as invalid with 0 and 0, not with 20 kept.
struct QualityCase {
  const char* Label;
  std::string Member;  // what follows "quality": in an entry
  QualityAsk::Given State;
  std::int64_t Seconds = 0;
  std::int64_t IntervalMs = 0;
};

using G = QualityAsk::Given;
// Seconds must lie in 1 to 30 and the interval in 10 to 1000, ends included; the rows test both
// ends and the values just outside. The range applies to the final value of a repeated member, so
// 99 followed by 3 is valid with 3. Inside this object a key must match exactly: "Seconds" does
// not count, which leaves seconds missing and the whole invalid. A plain null means absent,
// whereas a null inside the object makes it invalid.
const QualityCase kQualityCases[] = {
    {"typical", R"({"seconds":10,"interval_ms":20})", G::Valid, 10, 20},
    {"lowest bounds", R"({"seconds":1,"interval_ms":10})", G::Valid, 1, 10},
    {"highest bounds", R"({"seconds":30,"interval_ms":1000})", G::Valid, 30, 1000},
    {"unknown member skipped", R"({"mode":{"a":[1]},"interval_ms":20,"seconds":5,"x":null})",
     G::Valid, 5, 20},
    {"repeated member: last wins", R"({"seconds":99,"seconds":3,"interval_ms":20})", G::Valid, 3,
     20},
    {"null is absent", "null", G::Absent},
    {"too short", R"({"seconds":0,"interval_ms":20})", G::Invalid},
    {"too long", R"({"seconds":31,"interval_ms":20})", G::Invalid},
    {"interval too small", R"({"seconds":10,"interval_ms":9})", G::Invalid},
    {"interval too large", R"({"seconds":10,"interval_ms":1001})", G::Invalid},
    {"negative", R"({"seconds":-5,"interval_ms":20})", G::Invalid},
    {"seconds missing", R"({"interval_ms":20})", G::Invalid},
    {"interval missing", R"({"seconds":10})", G::Invalid},
    {"empty object", "{}", G::Invalid},
    {"fraction", R"({"seconds":10.5,"interval_ms":20})", G::Invalid},
    {"text", R"({"seconds":"10","interval_ms":20})", G::Invalid},
    {"nested value", R"({"seconds":[10],"interval_ms":20})", G::Invalid},
    {"null seconds", R"({"seconds":null,"interval_ms":20})", G::Invalid},
    {"huge", R"({"seconds":1e400,"interval_ms":20})", G::Invalid},
    {"key case matters inside", R"({"Seconds":10,"interval_ms":20})", G::Invalid},
    {"flag", "true", G::Invalid},
    {"number", "10", G::Invalid},
    {"array", "[10,20]", G::Invalid},
};

// A bad quality is recorded in the entry's State and does not become a read error, unlike a bad
// name or port.
TEST(ReadServerListTest, Quality) {
  for (const QualityCase& c : kQualityCases) {
    SCOPED_TRACE(c.Label);
    // The member is spliced between name and host, so host and ports also show that the reader
    // picks up at the right place after a nested or refused value.
    auto read = readServerList(R"([{"name":"a","quality":)" + c.Member +
                               R"(,"host":"h","ports":[1,2]},{"name":"b"}])");
    // Whatever quality holds, the read succeeds and the other fields fill.
    EXPECT_FALSE(read.Err) << read.Err.text();
    // Both elements are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(read.Value.size(), 2u);
    ServerEntry expected = entry("a", "h", {1, 2});
    // The order is State, Seconds, IntervalMs; the last two have the same type, so swapping them
    // would still compile.
    expected.Quality = {c.State, c.Seconds, c.IntervalMs};
    EXPECT_EQ(read.Value[0], expected);
    // The next entry does not inherit it.
    EXPECT_EQ(read.Value[1], entry("b", "", {}));
  }
}

// Checks which spelling of the key supplies the value when an entry has more than one.
TEST(ReadServerListTest, QualityKeyRanks) {
  const std::string valid = R"({"seconds":10,"interval_ms":20})";
  // Zero seconds is below the lowest bound of 1, so if this value won, the State would show it.
  const std::string invalid = R"({"seconds":0,"interval_ms":20})";
  // The exact key outranks another case whatever the order, as the fields.
  auto exactLast = readServerList(R"([{"Quality":)" + invalid + R"(,"quality":)" + valid + "}]");
  // The opposite order: a later key in another case must not replace the exact one. In exactLast
  // the exact key must override what came before it.
  auto exactFirst = readServerList(R"([{"quality":)" + valid + R"(,"QUALITY":)" + invalid + "}]");
  // With no exact key present, the one in another case is used.
  auto otherCase = readServerList(R"([{"QUALITY":)" + valid + "}]");
  // All three bodies must give the same quality, so one set of checks serves them. Pointers keep
  // the results from being copied into the list.
  for (const auto* read : {&exactLast, &exactFirst, &otherCase}) {
    ASSERT_FALSE(read->Err) << read->Err.text();
    ASSERT_EQ(read->Value.size(), 1u);
    EXPECT_EQ(read->Value[0].Quality, (QualityAsk{G::Valid, 10, 20}));
  }
  // An entry without the member is exactly as before.
  auto without = readServerList(R"([{"name":"a","ports":[1]}])");
  ASSERT_EQ(without.Value.size(), 1u);
  EXPECT_FALSE(without.Value[0].Quality.on());
  EXPECT_EQ(without.Value[0].Quality.State, G::Absent);
}

// One body for readVersionInfo. The failing rows all expect an empty Version, but so do {}, null
// and a null member, which succeed; only the error tells the two apart.
struct VersionCase {
  const char* Label;
  std::string Body;
  bool Fails;
  std::string Version;
};

// Text after the first value is ignored, so {"version":"1"}garbage gives "1". A body without its
// closing brace gives nothing even though its version text is complete, whereas readReportReceipt
// would keep such a member. Among several spellings the exact key wins wherever it stands: "a",
// "b", "c" under VERSION, version and Version give "b".
const VersionCase kVersionCases[] = {
    {"version", R"({"version":"2.0.14"})", false, "2.0.14"},
    {"with extra members", R"({"url":"x","version":"2.0.13","date":[1]})", false, "2.0.13"},
    {"other case", R"({"Version":"3"})", false, "3"},
    {"exact wins", R"({"VERSION":"a","version":"b","Version":"c"})", false, "b"},
    {"null version", R"({"version":null})", false, ""},
    {"empty object", "{}", false, ""},
    {"null", "null", false, ""},
    {"trailing text ignored", R"({"version":"1"}garbage)", false, "1"},
    {"number", R"({"version":2})", true, ""},
    {"array", R"({"version":["2"]})", true, ""},
    {"array instead of object", R"(["2.0.13"])", true, ""},
    {"text instead of object", R"("2.0.13")", true, ""},
    {"not JSON", "2.0.13-beta", true, ""},
    {"HTML", "<html></html>", true, ""},
    {"empty", "", true, ""},
    {"cut off", R"({"version":"2.0.13")", true, ""},
};

TEST(ReadVersionInfoTest, Cases) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.Label);
    auto read = readVersionInfo(c.Body);
    // The error text is printed only on a mismatch, where it shows why a body that should read was
    // refused.
    EXPECT_EQ(read.Err.failed(), c.Fails) << read.Err.text();
    EXPECT_EQ(read.Value.Version, c.Version);
  }
}

// One body for readReportReceipt. Receipt lists ID, Key and URL in that order and is compared
// after a failure as well, since a failed read may return part of a receipt.
struct ReceiptCase {
  const char* Label;
  std::string Body;
  bool Fails;
  ReportReceipt Receipt;
};

const ReceiptCase kReceiptCases[] = {
    {"all three",
     R"({"id":"R-1","key":"k1","url":"https://r.example.net/R-1"})",
     false,
     {"R-1", "k1", "https://r.example.net/R-1"}},
    {"followed by more text",
     R"({"id":"R-1","key":"k1","url":"u"} {"id":"R-2"} trailing)",
     false,
     {"R-1", "k1", "u"}},
    {"only id and key", R"({"id":"R-1","key":"k1"})", false, {"R-1", "k1", ""}},
    {"keys in other case", R"({"ID":"R","Key":"k","URL":"u"})", false, {"R", "k", "u"}},
    {"id as a number", R"({"id":12,"key":"k","url":"u"})", true, {"", "k", "u"}},
    {"url as an object", R"({"id":"R","url":{"a":1},"key":"k"})", true, {"R", "k", ""}},
    {"null members", R"({"id":null,"key":"k","url":null})", false, {"", "k", ""}},
    {"null", "null", false, {}},
    {"array", R"([{"id":"R"}])", true, {}},
    {"empty", "", true, {}},
    {"HTML", "<h1>ok</h1>", true, {}},
    // A body cut short keeps the members completed before the cut.
    {"cut inside the third member",
     R"({"id":"R-1","key":"k1","url":"https://r.exa)",
     true,
     {"R-1", "k1", ""}},
    {"cut after a member", R"({"id":"R-1",)", true, {"R-1", "", ""}},
    {"cut inside the first key", R"({"i)", true, {}},
    {"broken after a member", R"({"id":"R-1" "key":"k1"})", true, {"R-1", "", ""}},
};

TEST(ReadReportReceiptTest, Cases) {
  for (const ReceiptCase& c : kReceiptCases) {
    SCOPED_TRACE(c.Label);
    auto read = readReportReceipt(c.Body);
    EXPECT_EQ(read.Err.failed(), c.Fails) << read.Err.text();
    // Compared member by member, so a mismatch names the one that is wrong.
    EXPECT_EQ(read.Value.ID, c.Receipt.ID);
    EXPECT_EQ(read.Value.Key, c.Receipt.Key);
    EXPECT_EQ(read.Value.URL, c.Receipt.URL);
  }
}

// A report with every kind of member: failed and skipped checks, all three
// traces, lost hops, hostile and Cyrillic texts, extreme integers.
Report sampleReport() {
  // Starting from the template fills OS and Version, which the round trip then carries too.
  Report report = reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = "203.0.113.7";
  ServerCheck ok;
  ok.Name = "Москва <1>";
  ok.Host = "192.0.2.10";
  ok.Port = 27015;
  ok.ICMP = {true, 12, ""};
  // A success in 0 ms: the writer leaves out a zero, so the reader has to bring it back as 0 for
  // the reports to be equal.
  ok.TCP = {true, 0, ""};
  ok.UDP = {true, 3, ""};
  // Each hop is TTL, IP, Host, Ms, Lost. The second is lost and has no address; the third has a
  // host with markup, a quote and a line break, which must survive escaping and reading.
  ok.ICMPTrace = {{1, "198.51.100.1", "", 1, false},
                  {2, "", "", 0, true},
                  {3, "192.0.2.10", "<script>alert(1)</script>\"&\n", 11, false}};
  ServerCheck bad;
  bad.Name = "B";
  bad.Host = "b.example.net";
  // The port is written and read as a plain 64-bit integer, with no check against real port
  // numbers.
  bad.Port = INT64_MIN;
  bad.ICMP = {false, 0, "таймаут"};
  bad.TCP = {false, 0, "пропущено (нет ICMP)"};
  bad.UDP = {false, 0, ""};
  bad.ICMPTrace = {{-1, "", "", 0, true}, {INT64_MAX, "203.0.113.9", "x", INT64_MAX, false}};
  // These are copies, so they have to follow the line that fills ICMPTrace.
  bad.TCPTrace = bad.ICMPTrace;
  bad.UDPTrace = bad.ICMPTrace;
  report.Servers = {ok, bad};
  return report;
}

// Full equality is the check: a member the writer omits because it is empty or zero must come back
// as the default, and one the reader forgot would differ.
TEST(ReadReportTest, ReadsWhatTheWriterWrites) {
  Report report = sampleReport();
  auto read = readReport(writeReport(report));
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value, report);

  // The template has no servers, so this shows that an empty servers array is written and
  // accepted.
  Report empty = reportTemplate();
  read = readReport(writeReport(empty));
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value, empty);
}

// Holds the members a check needs and nothing more: without "udp", for instance, the read fails.
// Its last character is the closing brace, so inserting text at strlen - 1 adds a member to the
// object.
const char kMinimalCheck[] =
    R"({"name":"n","host":"h","port":1,"icmp":{"ok":true},"tcp":{"ok":true},"udp":{"ok":true}})";

// Wraps ready JSON elements in a report that has its other required members. An empty argument
// gives an empty servers array, and several elements must already be joined by commas.
std::string reportWith(const std::string& servers) {
  return R"({"timestamp":"t","os":"o","version":"v","player_ip":"p","servers":[)" + servers + "]}";
}

// No expected value is listed, because a failed read must return an empty Report; the contents of
// successful reads are checked by other tests.
struct ReportCase {
  const char* Label;
  std::string Body;
  bool Fails;
};

// This reader is stricter than the three above: null, trailing text, a key in another case, a null
// text and invalid UTF-8 each fail the read. Members with unknown keys are skipped, whatever they
// hold. The first rows must keep their positions, since SkippedMembersLeaveTheRestFilled takes
// rows 2 and 4 by index.
const ReportCase kReportCases[] = {
    {"minimal check", reportWith(kMinimalCheck), false},
    {"white space around and inside",
     " \n" + reportWith(std::string(" ") + kMinimalCheck) + " \r\n", false},
    {"members of other keys skipped, whatever they hold",
     R"({"extra":{"a":[1,{"b":null}]},"timestamp":"t","os":"o","version":"v","player_ip":"p",)"
     R"("servers":[{"name":"n","host":"h","port":1,"icmp":{"ok":true,"x":[]},"tcp":{"ok":true},)"
     R"("udp":{"ok":true},"icmp_trace":[{"ttl":1,"note":"y"}],"z":null}],"more":7})",
     false},
    {"members in another order",
     R"({"servers":[],"player_ip":"p","version":"v","os":"o","timestamp":"t"})", false},
    {"escaped lone surrogate becomes U+FFFD",
     R"({"timestamp":"\ud800","os":"o","version":"v","player_ip":"p","servers":[]})", false},

    {"empty", "", true},
    {"null", "null", true},
    {"array", "[" + reportWith(kMinimalCheck) + "]", true},
    {"a receipt", R"({"id":"R","key":"k","url":"u"})", true},
    {"HTML", "<html>report</html>", true},
    {"text after the object", reportWith(kMinimalCheck) + "x", true},
    {"second object after it", reportWith(kMinimalCheck) + "{}", true},
    {"cut short", reportWith(kMinimalCheck).substr(0, 60), true},
    {"missing servers", R"({"timestamp":"t","os":"o","version":"v","player_ip":"p"})", true},
    {"missing player_ip", R"({"timestamp":"t","os":"o","version":"v","servers":[]})", true},
    {"key in other case",
     R"({"Timestamp":"t","os":"o","version":"v","player_ip":"p","servers":[]})", true},
    {"null text", R"({"timestamp":null,"os":"o","version":"v","player_ip":"p","servers":[]})",
     true},
    {"number as text", R"({"timestamp":1,"os":"o","version":"v","player_ip":"p","servers":[]})",
     true},
    {"servers as object",
     R"({"timestamp":"t","os":"o","version":"v","player_ip":"p","servers":{}})", true},
    {"server entry not an object", reportWith("1"), true},
    {"check without udp",
     reportWith(R"({"name":"n","host":"h","port":1,"icmp":{"ok":true},"tcp":{"ok":true}})"), true},
    {"port as text",
     reportWith(R"({"name":"n","host":"h","port":"1","icmp":{"ok":true},"tcp":{"ok":true},)"
                R"("udp":{"ok":true}})"),
     true},
    {"port with fraction",
     reportWith(R"({"name":"n","host":"h","port":80.0,"icmp":{"ok":true},"tcp":{"ok":true},)"
                R"("udp":{"ok":true}})"),
     true},
    {"port beyond 64 bits",
     reportWith(R"({"name":"n","host":"h","port":9223372036854775808,"icmp":{"ok":true},)"
                R"("tcp":{"ok":true},"udp":{"ok":true}})"),
     true},
    {"result without ok",
     reportWith(R"({"name":"n","host":"h","port":1,"icmp":{"ms":3},"tcp":{"ok":true},)"
                R"("udp":{"ok":true}})"),
     true},
    {"ok as text",
     reportWith(R"({"name":"n","host":"h","port":1,"icmp":{"ok":"true"},"tcp":{"ok":true},)"
                R"("udp":{"ok":true}})"),
     true},
    {"result as array",
     reportWith(
         R"({"name":"n","host":"h","port":1,"icmp":[],"tcp":{"ok":true},"udp":{"ok":true}})"),
     true},
    {"hop without ttl",
     reportWith(std::string(kMinimalCheck)
                    .insert(std::strlen(kMinimalCheck) - 1, R"(,"icmp_trace":[{"ip":"x"}])")),
     true},
    {"trace element not an object",
     reportWith(
         std::string(kMinimalCheck).insert(std::strlen(kMinimalCheck) - 1, R"(,"tcp_trace":[1])")),
     true},
    {"lost as number",
     reportWith(
         std::string(kMinimalCheck)
             .insert(std::strlen(kMinimalCheck) - 1, R"(,"udp_trace":[{"ttl":1,"lost":1}])")),
     true},
    {"invalid UTF-8",
     R"({"timestamp":"t)" + std::string("\xC3\x28") +
         R"(","os":"o","version":"v","player_ip":"p","servers":[]})",
     true},
};

TEST(ReadReportTest, Cases) {
  for (const ReportCase& c : kReportCases) {
    SCOPED_TRACE(c.Label);
    auto read = readReport(c.Body);
    EXPECT_EQ(read.Err.failed(), c.Fails) << read.Err.text();
    if (c.Fails) {
      // Nothing of a refused report may remain, not even the members read before the fault.
      EXPECT_EQ(read.Value, Report{});
      // The service answers what the sender got wrong by this kind.
      EXPECT_EQ(read.Err.kind(), ErrorKind::BadInput);
    }
  }
}

TEST(ReadReportTest, SkippedMembersLeaveTheRestFilled) {
  // Row 2 has unknown members at the top level, in a check, in a result and in a hop, each beside
  // members that must still be read.
  auto read = readReport(kReportCases[2].Body);
  ASSERT_FALSE(read.Err) << read.Err.text();
  ASSERT_EQ(read.Value.Servers.size(), 1u);
  EXPECT_EQ(read.Value.PlayerIP, "p");
  // Guards the index below, and shows that the unknown "note" did not cost the hop.
  ASSERT_EQ(read.Value.Servers[0].ICMPTrace.size(), 1u);
  EXPECT_EQ(read.Value.Servers[0].ICMPTrace[0].TTL, 1);
  // Row 4 has the lone surrogate as an escape, which is replaced; raw bytes that are not UTF-8 are
  // refused instead.
  EXPECT_EQ(readReport(kReportCases[4].Body).Value.Timestamp, kFFFD);
}

// Both bodies are well formed and hold the required members, so depth alone and size alone are
// what get them refused.
TEST(ReadReportTest, Limits) {
  // The 100 nested arrays stand under an unknown key, after the required members are complete:
  // skipping a value does not exempt it from the depth limit.
  std::string deep =
      R"({"timestamp":"t","os":"o","version":"v","player_ip":"p","servers":[],"x":)" +
      std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(readReport(deep).Err.kind(), ErrorKind::BadInput);
  EXPECT_TRUE(readReport(deep).Err);
  std::string big = reportWith(kMinimalCheck);
  // Position 1 is just behind the opening brace. The padding text alone is kMaxBodyBytes long, so
  // the whole body is over the limit.
  big.insert(1, R"("pad":")" + std::string(kMaxBodyBytes, 'a') + R"(",)");
  EXPECT_TRUE(readReport(big).Err);
  EXPECT_EQ(readReport(big).Err.kind(), ErrorKind::BadInput);
}

// Which failure a bad body gets: the first fault met reading from the front,
// whether it is bytes that are not UTF-8, a value of the wrong kind or depth.
TEST(ReadReportTest, FirstFaultNamesTheFailure) {
  // The text expected when the JSON can be read but does not have the shape of a report.
  const std::string notReport = "документ не является отчётом";
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  const std::string badText = "\xC3\x28";
  // Completes a report whose opening brace and timestamp the case supplies, so a fault placed in
  // that front part is the only one in the body.
  const std::string tail = R"("os":"o","version":"v","player_ip":"p","servers":[]})";
  // Built by count, since a "\0" literal taken as a C string would be empty.
  const std::string nul(1, '\0');
  struct Case {
    const char* Label;
    std::string Body;
    std::string Text;  // the failure's text; empty when the body reads
  };
  // The first two rows hold the same two faults in opposite order and expect different texts,
  // which shows that position decides. The deep row never closes properly either, but its depth is
  // met first. ED A0 80 encodes the surrogate U+D800, C0 AF is a two-byte form of "/", and F4 90
  // 80 80 would be U+110000. The row that reads must stay last, because the check after the loop
  // takes it by back().
  const std::vector<Case> cases = {
      {"bad UTF-8 before a wrong kind", R"({"x":")" + badText + R"(","timestamp":1,)" + tail,
       kReadNotJSON},
      {"a wrong kind before bad UTF-8", R"({"timestamp":1,"x":")" + badText + R"(",)" + tail,
       notReport},
      {"too deep before bad UTF-8",
       R"({"x":)" + std::string(100, '[') + R"(")" + badText + R"("}})", kReadTooDeep},
      {"bad UTF-8 outside a string", R"({"timestamp":"t",)" + badText + tail, kReadNotJSON},
      {"UTF-8 of a surrogate", R"({"timestamp":"\xED\xA0\x80",)" + tail, kReadNotJSON},
      {"overlong UTF-8", R"({"timestamp":"\xC0\xAF",)" + tail, kReadNotJSON},
      {"beyond U+10FFFF", R"({"timestamp":"\xF4\x90\x80\x80",)" + tail, kReadNotJSON},
      {"cut inside a character", R"({"timestamp":"\xD0",)" + tail, kReadNotJSON},
      // JSON has no place for a raw NUL; read as the end of the text, it
      // would let whatever follows it be stored unread.
      {"NUL after the object", R"({"timestamp":"t",)" + tail + nul, kReadNotJSON},
      {"NUL and more after the object", R"({"timestamp":"t",)" + tail + nul + R"({"x":1})",
       kReadNotJSON},
      {"NUL in a string", R"({"timestamp":"t)" + nul + R"(",)" + tail, kReadNotJSON},
      {"NUL between members", R"({"timestamp":"t",)" + nul + tail, kReadNotJSON},
      {"valid Cyrillic and four-byte text", R"({"timestamp":"Сервер 😀",)" + tail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto read = readReport(c.Body);
    // A successful read counts as an empty text, so one comparison covers both whether the body
    // failed and with which message.
    EXPECT_EQ(read.Err.failed() ? read.Err.text() : "", c.Text);
  }
  EXPECT_EQ(readReport(cases.back().Body).Value.Timestamp, "Сервер 😀");
}

// The rewrite before RapidJSON: a view of the body itself when nothing needs
// rewriting, else the same text prepareJSONBody makes.
TEST(PrepareJSONBodyTest, ViewOnlyWhenNothingChanges) {
  // Pairs of bodies that look alike but may need different treatment: a number against the same
  // characters in a string, a proper surrogate pair against a lone half, 19 digits, which fit a
  // signed 64-bit integer, against 20 that do not. One body ends on a backslash, so its escape has
  // no second character.
  const std::vector<std::string> bodies = {
      R"({"a":[1,-2,0,"x\"1.5e3",{"b":"\\"}]})",
      R"({"a":1.5})",
      R"({"a":[1e3,"1e3"]})",
      R"({"a":12345678901234567890})",
      R"({"a":1234567890123456789})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00x"})",
      R"({"a":"\ud83d\ude00"})",
      R"({"a":"\ud83d\u0041"})",
      R"({"a":"unterminated \)",
      R"({"long text":"0123456789abcdef0\ud800 after","b":1})",
      R"({"long text":"012345678\" 1.5 still text","b":[2.5]})",
      R"({"long text":"0123456789abcdef0123456789abcdef"})",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Storage for the new text. It must outlive the view returned below, which may point into it.
    std::string rewritten;
    const std::string_view prepared = preparedJSONBody(body, rewritten);
    EXPECT_EQ(prepared, prepareJSONBody(body));
    // Comparing the addresses tells a view of the body from a copy with equal text. It works both
    // ways: unchanged text must not be copied, and changed text cannot be the body. The empty
    // body, too, must come back as a view of itself.
    EXPECT_EQ(prepared.data() == body.data(), prepareJSONBody(body) == body);
  }
}

}  // namespace
}  // namespace checker
