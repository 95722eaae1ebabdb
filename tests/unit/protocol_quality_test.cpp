// The quality stream's messages against independently computed vectors, the
// validation order of answers, and what the responder refuses to read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/protocol.h"
#include "test_paths.h"

namespace checker::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of digits gives one byte, so "0aff" becomes 0x0A, 0xFF. The bound i + 1 < size drops
// an unpaired last digit, and a pair that holds no number makes std::stoi throw, which fails the
// test.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies a message of fixed size into a vector, so that EXPECT_EQ can compare it with the bytes
// decoded from the fixture.
template <typename A>
Bytes bytes(const A& a) {
  return Bytes(a.begin(), a.end());
}

// What the fixture file states: the inputs of both exchanges and the exact bytes each message must
// have. Received is read on its own, not derived from the size of Arrived.
struct Vector {
  Bytes Key;
  QualityEcho Echo;
  Bytes Request, Answer;
  std::vector<std::uint32_t> Arrived;
  std::uint32_t Received = 0;
  Bytes ArrivalsRequestBytes, ArrivalsAnswerBytes;
};

Vector loadVector() {
  // A fixture that cannot be opened leaves the map empty; the first f.at() then throws, so the
  // test fails instead of comparing empty values.
  std::ifstream in(checker::test::fixturesDir() + "/quality_vector.txt");
  std::map<std::string, std::string> f;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first space splits the line. The rest may hold spaces itself, as the list under
    // "arrived" does.
    auto space = line.find(' ');
    f[line.substr(0, space)] = line.substr(space + 1);
  }
  Vector v;
  // The key is the characters of the text as they stand, while the session and the messages are
  // decoded from hexadecimal.
  v.Key.assign(f.at("key").begin(), f.at("key").end());
  Bytes session = fromHex(f.at("session"));
  // std::copy checks no bounds: the fixture's session must not be longer than the Session array.
  std::copy(session.begin(), session.end(), v.Echo.Probe.Session.begin());
  v.Echo.Probe.Sequence = static_cast<std::uint32_t>(std::stoul(f.at("sequence")));
  v.Echo.Probe.SentUs = std::stoull(f.at("sent_us"));
  v.Echo.ReceivedUs = std::stoull(f.at("received_us"));
  v.Echo.ReceivedCount = static_cast<std::uint32_t>(std::stoul(f.at("count")));
  v.Request = fromHex(f.at("request"));
  v.Answer = fromHex(f.at("answer"));
  std::istringstream arrived(f.at("arrived"));
  // Stops at the end of the list or at the first word that is not a number.
  for (std::uint32_t s; arrived >> s;) v.Arrived.push_back(s);
  v.Received = static_cast<std::uint32_t>(std::stoul(f.at("received")));
  v.ArrivalsRequestBytes = fromHex(f.at("arrivals_request"));
  v.ArrivalsAnswerBytes = fromHex(f.at("arrivals_answer"));
  return v;
}

TEST(QualityVectorTest, StreamMessagesMatchIndependentHMAC) {
  Vector v = loadVector();
  ASSERT_EQ(v.Request.size(), kQualityRequestSize);
  ASSERT_EQ(v.Answer.size(), kQualityAnswerSize);
  // Building and parsing are each held against the fixture. A round trip alone would pass if both
  // shared the same mistake.
  EXPECT_EQ(bytes(BuildQualityRequest(v.Echo.Probe)), v.Request);
  QualityProbe probe;
  ASSERT_TRUE(ParseQualityRequest(v.Request, probe));
  EXPECT_EQ(probe, v.Echo.Probe);
  EXPECT_EQ(bytes(BuildQualityAnswer(v.Echo, v.Key)), v.Answer);
  auto parsed = ParseQualityAnswer(v.Answer, v.Key, v.Echo.Probe.Session);
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value, v.Echo);
  // Never amplifies: the answer is no larger than the request it answers.
  EXPECT_LE(v.Answer.size(), v.Request.size());
}

TEST(QualityVectorTest, ArrivalsMatchIndependentHMAC) {
  Vector v = loadVector();
  Arrivals arrivals;
  arrivals.Received = v.Received;
  for (std::uint32_t s : v.Arrived) arrivals.mark(s);
  EXPECT_EQ(bytes(BuildArrivalsRequest(v.Echo.Probe.Session)), v.ArrivalsRequestBytes);
  SessionKey session{};
  // The session read from the request goes on into building and checking the answer, so the
  // exchange runs as a chain.
  ASSERT_TRUE(ParseArrivalsRequest(v.ArrivalsRequestBytes, session));
  EXPECT_EQ(session, v.Echo.Probe.Session);
  EXPECT_EQ(bytes(BuildArrivalsAnswer(session, arrivals, v.Key)), v.ArrivalsAnswerBytes);
  auto parsed = ParseArrivalsAnswer(v.ArrivalsAnswerBytes, v.Key, session);
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value.Received, v.Received);
  std::vector<std::uint32_t> seen;
  // Walks the whole range upwards, so a bit set in excess shows as well as a missing one. The
  // comparison needs the fixture's list in ascending order without repeats.
  for (std::uint32_t s = 0; s < kMaxQualityProbes; ++s)
    if (parsed.Value.arrived(s)) seen.push_back(s);
  EXPECT_EQ(seen, v.Arrived);
  // The first number past the range must read as not arrived.
  EXPECT_FALSE(parsed.Value.arrived(kMaxQualityProbes));
}

TEST(QualityVectorTest, AnswerValidationOrder) {
  Vector v = loadVector();
  SessionKey other = v.Echo.Probe.Session;
  other[0] ^= 1;
  // Changes one byte in a copy; v.Answer stays intact for the other cases.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = v.Answer;
    b[at] = value;
    return b;
  };
  // The magic, version and opcode cases keep the old authenticator, which no longer fits their
  // bytes. Getting their own error instead of "bad HMAC" shows that these fields are checked
  // first. The values 0xD3 and 0xE9 must differ from the fixture's bytes 25 and 45, or those cases
  // would be the unchanged answer.
  struct Case {
    const char* Label;
    Bytes Answer;
    SessionKey Session;
    const char* Error;
  } cases[] = {
      {"one byte short", Bytes(v.Answer.begin(), v.Answer.end() - 1), v.Echo.Probe.Session,
       "response too short"},
      {"magic", with(0, 'X'), v.Echo.Probe.Session, "bad QPRB magic"},
      {"version", with(4, 2), v.Echo.Probe.Session, "bad version"},
      {"handshake opcode", with(5, kOpResponse), v.Echo.Probe.Session, "bad opcode"},
      {"other session", v.Answer, other, "session key mismatch"},
      {"sequence changed", with(25, 0xD3), v.Echo.Probe.Session, "bad HMAC"},
      {"count changed", with(45, 0xE9), v.Echo.Probe.Session, "bad HMAC"},
      {"authenticator changed", with(61, v.Answer[61] ^ 1), v.Echo.Probe.Session, "bad HMAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    auto parsed = ParseQualityAnswer(c.Answer, v.Key, c.Session);
    ASSERT_TRUE(parsed.Err);
    EXPECT_EQ(parsed.Err.text(), c.Error);
    // A refused answer hands out no fields: the value stays as constructed, even when the failure
    // comes at the last check.
    EXPECT_EQ(parsed.Value, QualityEcho{});
  }
  // A longer datagram is read by its first 62 bytes, as the handshake's.
  Bytes longer = v.Answer;
  // Requests are stricter: ResponderRefusesMalformedRequests expects one added byte to be refused.
  longer.push_back(0);
  EXPECT_FALSE(ParseQualityAnswer(longer, v.Key, v.Echo.Probe.Session).Err);
  // Another key's answer is refused.
  Bytes otherKey = v.Key;
  otherKey[0] ^= 1;
  EXPECT_EQ(ParseQualityAnswer(v.Answer, otherKey, v.Echo.Probe.Session).Err.text(), "bad HMAC");
  Bytes arrivals = v.ArrivalsAnswerBytes;
  arrivals[30] ^= 0x01;  // one more sequence claimed
  EXPECT_EQ(ParseArrivalsAnswer(arrivals, v.Key, v.Echo.Probe.Session).Err.text(), "bad HMAC");
}

TEST(QualityVectorTest, ResponderRefusesMalformedRequests) {
  Vector v = loadVector();
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = v.Request;
    b[at] = value;
    return b;
  };
  // The two probes sit on either side of the limit: kMaxQualityProbes - 1 is the last sequence
  // that is read, kMaxQualityProbes the first that is refused.
  QualityProbe top = v.Echo.Probe;
  top.Sequence = kMaxQualityProbes - 1;
  QualityProbe beyond = v.Echo.Probe;
  beyond.Sequence = kMaxQualityProbes;
  Bytes longer = v.Request;
  longer.push_back(0);
  // Apart from the handshake request, each refused case departs in one place from a request that
  // is read, so the refusal can be traced to that place.
  struct Case {
    const char* Label;
    Bytes Request;
    bool Read;
  } cases[] = {
      {"vector", v.Request, true},
      {"last sequence", bytes(BuildQualityRequest(top)), true},
      {"sequence beyond the bitmap", bytes(BuildQualityRequest(beyond)), false},
      {"short", Bytes(v.Request.begin(), v.Request.end() - 1), false},
      {"long", longer, false},
      {"padding not zero", with(61, 1), false},
      {"handshake opcode", with(5, kOpRequest), false},
      {"answer opcode", with(5, kOpQualityAnswer), false},
      {"version 2", with(4, 2), false},
      {"magic", with(3, 'A'), false},
      {"the 22-byte handshake request", bytes(BuildRequest(ClientKey{})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    QualityProbe probe;
    EXPECT_EQ(ParseQualityRequest(c.Request, probe), c.Read);
  }
  // The old request is still only a handshake, the new one never is.
  ClientKey key;
  // Handshake and quality requests start with the same magic, so each parser has to turn the
  // other's message away by itself.
  EXPECT_FALSE(ParseRequest(v.Request, key));
  EXPECT_TRUE(ParseRequest(bytes(BuildRequest(ClientKey{})), key));
  SessionKey session;
  EXPECT_FALSE(ParseArrivalsRequest(bytes(BuildRequest(ClientKey{})), session));
  EXPECT_EQ(OpcodeOf(v.Request), kOpQualityRequest);
  EXPECT_EQ(OpcodeOf(v.ArrivalsRequestBytes), kOpArrivalsRequest);
  // Without the magic the opcode byte is not reported, although it is intact here; 0 means no
  // known message.
  EXPECT_EQ(OpcodeOf(with(0, 'X')), 0);
}

}  // namespace
}  // namespace checker::protocol
