// The handshake format against an independently computed vector, and the
// order of its validation failures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "formats/protocol.h"
#include "test_paths.h"

namespace checker::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make a byte, so the 32 digits of hexKey below give 16 bytes. An unpaired last digit
// is ignored.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::map<std::string, std::string> readVector() {
  std::ifstream in(checker::test::fixturesDir() + "/handshake_vector.txt");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    // A name that occurs twice keeps its last value; a name that is absent makes fields.at() throw
    // in loadVector.
    fields[line.substr(0, space)] = line.substr(space + 1);
  }
  return fields;
}

struct Vector {
  Bytes Key;
  ClientKey Client{};
  ResponderBlock Block{};
  std::uint64_t Number = 0;
  Bytes Response;
};

Vector loadVector() {
  auto fields = readVector();
  Vector v;
  // Taken as characters, not decoded. ValidationTable relies on the difference: its hex-decoded
  // key has to fail.
  std::string key = fields.at("key");
  v.Key.assign(key.begin(), key.end());
  Bytes client = fromHex(fields.at("client_key"));
  // Neither copy checks bounds, so client_key and block in the fixture must not be longer than
  // their arrays.
  std::copy(client.begin(), client.end(), v.Client.begin());
  Bytes block = fromHex(fields.at("block"));
  std::copy(block.begin(), block.end(), v.Block.begin());
  // Base 16: the fixture writes this number in hexadecimal.
  v.Number = std::stoull(fields.at("number"), nullptr, 16);
  v.Response = fromHex(fields.at("response"));
  return v;
}

TEST(HandshakeVectorTest, MatchesIndependentHMAC) {
  Vector v = loadVector();
  // The sizes are asserted first, so a damaged fixture stops here and not in a less telling
  // mismatch further down.
  ASSERT_EQ(v.Key.size(), 32u);
  ASSERT_EQ(v.Response.size(), 62u);
  auto parsed = ParseResponse(v.Response, v.Key, v.Client);
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value.Block, v.Block);
  EXPECT_EQ(parsed.Value.Number, v.Number);
  // Rebuilding from the fixture's inputs must give the same 62 bytes, so the builder is tested
  // against the vector and not just against the parser.
  Response built = BuildResponse(v.Client, v.Block, v.Number, v.Key);
  EXPECT_EQ(Bytes(built.begin(), built.end()), v.Response);
}

TEST(HandshakeVectorTest, ValidationTable) {
  Vector v = loadVector();
  ClientKey otherClient = v.Client;
  // One bit in the last byte, so a comparison that stopped before the end of the key would miss
  // it.
  otherClient[15] ^= 0x01;
  // The vector's key as 16 bytes decoded from hexadecimal text: never used.
  Bytes hexKey = fromHex("00112233445566778899aabbccddeeff");
  Request sent = BuildRequest(v.Client);
  Bytes request(sent.begin(), sent.end());

  // Applies a change to a copy of the response. It takes a function because a case may alter more
  // than one byte, as "magic and version wrong" does.
  auto with = [&](auto change) {
    Bytes r = v.Response;
    change(r);
    return r;
  };
  // Two different tails must both be accepted with the same number, which shows that bytes past 62
  // do not enter the authenticator.
  Bytes tail = v.Response;
  tail.insert(tail.end(), 16, 0xEE);
  Bytes otherTail = v.Response;
  otherTail.insert(otherTail.end(), 16, 0x11);
  // Padding the 22-byte request to 62 bytes carries it past the length check. Its magic and
  // version are right, so the opcode is what must stop it.
  Bytes requestLengthened = request;
  requestLengthened.resize(62, 0);
  // A genuine response to another request: right authenticator, other key.
  Response forOther = BuildResponse(otherClient, v.Block, v.Number, v.Key);

  // The cases follow the order of the checks. With both magic and version wrong, the magic is
  // reported; the header cases also carry an authenticator that no longer fits, yet must give
  // their own error before "bad HMAC".
  struct Case {
    const char* Name;
    Bytes Response;
    Bytes Key;
    const char* Error;  // nullptr: accepted
  } cases[] = {
      {"62 bytes", v.Response, v.Key, nullptr},
      {"78 bytes, tail ignored", tail, v.Key, nullptr},
      {"another tail", otherTail, v.Key, nullptr},
      {"61 bytes", Bytes(v.Response.begin(), v.Response.end() - 1), v.Key, "response too short"},
      {"empty", Bytes{}, v.Key, "response too short"},
      {"magic and version wrong", with([](Bytes& r) { r[0] = 'X', r[4] = 9; }), v.Key,
       "bad QPRB magic"},
      {"version", with([](Bytes& r) { r[4] = 2; }), v.Key, "bad version"},
      {"opcode", with([](Bytes& r) { r[5] = 1; }), v.Key, "bad opcode"},
      {"request sent back", requestLengthened, v.Key, "bad opcode"},
      {"other request's key", Bytes(forOther.begin(), forOther.end()), v.Key,
       "client key mismatch"},
      {"other shared key", v.Response, Bytes(32, 'k'), "bad HMAC"},
      {"hex-decoded key", v.Response, hexKey, "bad HMAC"},
      {"responder block bit", with([](Bytes& r) { r[22] ^= 0x80; }), v.Key, "bad HMAC"},
      {"responder number bit", with([](Bytes& r) { r[45] ^= 0x01; }), v.Key, "bad HMAC"},
      {"authenticator last byte", with([](Bytes& r) { r[61] ^= 0x01; }), v.Key, "bad HMAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto parsed = ParseResponse(c.Response, c.Key, v.Client);
    if (c.Error == nullptr) {
      EXPECT_FALSE(parsed.Err) << parsed.Err.text();
      EXPECT_EQ(parsed.Value.Number, v.Number);
    } else {
      ASSERT_TRUE(parsed.Err);
      EXPECT_EQ(parsed.Err.text(), c.Error);
      // On failure the number and block stay zero, so nothing from a refused response reaches the
      // caller.
      EXPECT_EQ(parsed.Value.Number, 0u);
      EXPECT_EQ(parsed.Value.Block, ResponderBlock{});
    }
  }
}

}  // namespace
}  // namespace checker::protocol
