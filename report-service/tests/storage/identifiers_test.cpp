#include "storage/identifiers.h"

#include <gtest/gtest.h>

#include <set>

#include "http/support_auth.h"

namespace reportsvc {
namespace {

TEST(IdentifiersTest, IDsAndTokensAreWellFormedAndDistinct) {
  std::set<std::string> ids, tokens;
  for (int i = 0; i < 2000; ++i) {
    auto id = makeReportID();
    ASSERT_FALSE(id.Err);
    ASSERT_EQ(id.Value.size(), kIDLength);
    for (char c : id.Value)
      ASSERT_EQ(std::string_view("01OIl").find(c), std::string_view::npos) << id.Value;
    EXPECT_EQ(normaliseReportID(id.Value), id.Value);
    ids.insert(id.Value);
    auto token = makeSecretToken();
    ASSERT_FALSE(token.Err);
    EXPECT_EQ(token.Value.size(), 43u);
    EXPECT_TRUE(looksLikeSecretToken(token.Value));
    tokens.insert(token.Value);
  }
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(tokens.size(), 2000u);
  // Every character of the alphabet turns up: the draw is not stuck.
  std::set<char> seen;
  for (auto& id : ids) seen.insert(id.begin(), id.end());
  EXPECT_EQ(seen.size(), kIDAlphabet.size());
  // Tokens use all 64 letters of base64url (so '-' and '_', never '+', '/'
  // or padding).
  std::set<char> tokenLetters;
  for (auto& token : tokens) tokenLetters.insert(token.begin(), token.end());
  EXPECT_EQ(tokenLetters.size(), 64u);
}

TEST(IdentifiersTest, NormalisesTypedIDs) {
  EXPECT_EQ(normaliseReportID(" abcd2345 "), "ABCD2345");
  for (const char* bad :
       {"", "ABCD234", "ABCD23456", "ABCD0345", "ABCDI345", "ABCD 345", "ABCD-345"})
    EXPECT_EQ(normaliseReportID(bad), "") << bad;
  EXPECT_FALSE(looksLikeSecretToken("short"));
  EXPECT_FALSE(looksLikeSecretToken(std::string(43, 'a') + "/"));
}

TEST(IdentifiersTest, SHA256Hex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SupportAuthTest, BasicCredentials) {
  const std::string password = "s3cret:with colon";
  struct Case {
    const char* Header;
    bool Accepted;
  } cases[] = {
      {"Basic c3VwcG9ydDpzM2NyZXQ6d2l0aCBjb2xvbg==", true},  // support:s3cret:with colon
      {"basic OnMzY3JldDp3aXRoIGNvbG9u", true},              // empty user name
      {"Basic c3VwcG9ydDpzM2NyZXQ6d2l0aCBjb2xv", false},     // one character short
      {"Basic c3VwcG9ydA==", false},                         // no colon
      {"Basic ", false},
      {"Bearer c3VwcG9ydDpzM2NyZXQ6d2l0aCBjb2xvbg==", false},
      {"Basic !!!!", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checkBasicAuth(c.Header, password), c.Accepted) << c.Header;
  // A NUL where the space belongs (found by the fuzz target).
  const std::string nul = std::string("Basic") + '\0' + "c3VwcG9ydDpzM2NyZXQ6d2l0aCBjb2xvbg==";
  EXPECT_FALSE(checkBasicAuth(nul, password));
  // Padding inside the text (also found by it): the decoder reads it as zero bits.
  EXPECT_FALSE(checkBasicAuth("Basic c3V=cG9ydDpzM2NyZXQ6d2l0aCBjb2xvbg==", password));
  // Whitespace the decoder would skip at the ends of the text (found by a
  // longer fuzz run): "dTpz" is "u:s".
  EXPECT_TRUE(checkBasicAuth("Basic dTpz", "s"));
  EXPECT_FALSE(checkBasicAuth("Basic dTpz   \n", "s"));
  EXPECT_FALSE(checkBasicAuth("Basic \tdTpz", "s"));
}

}  // namespace
}  // namespace reportsvc
