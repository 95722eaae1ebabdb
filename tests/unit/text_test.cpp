/*
 * Checks how the UTF-8 helpers treat well-formed, ill-formed and hostile-looking text. Decoding,
 * counting and repairing share one rule: an ill-formed byte counts as one unit, and reading goes
 * on at the very next byte. Repairing and neutralising put U+FFFD in place of such bytes, while
 * trimming and lower-casing leave them as they are. Most tests are tables of input and expected
 * output, and none depends on another.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace checker {
namespace {

// U+FFFD in UTF-8. It is well-formed itself, so text repaired with it passes isValidUTF8.
const std::string kFFFD = "\xEF\xBF\xBD";

struct ValidityCase {
  const char* Label;
  std::string Bytes;
  bool Valid;
  std::size_t CodePoints;  // each ill-formed byte counts as one
};

// The rows sit on both sides of each limit. E0 A0 80 is U+0800, the first code point that needs
// three bytes; E0 9F BF would be U+07FF, which fits in two, so it is overlong and counts as three
// ill-formed bytes. Strings with a NUL inside are given a length, as they would otherwise end at
// the NUL.
const ValidityCase kValidityCases[] = {
    {"empty", "", true, 0},
    {"ASCII", "abc", true, 3},
    {"NUL inside", std::string("a\0b", 3), true, 3},
    {"Cyrillic", "нет", true, 3},
    {"largest 2-byte", "\xDF\xBF", true, 1},
    {"smallest 3-byte", "\xE0\xA0\x80", true, 1},
    {"last before surrogates", "\xED\x9F\xBF", true, 1},
    {"first after surrogates", "\xEE\x80\x80", true, 1},
    {"U+FFFF", "\xEF\xBF\xBF", true, 1},
    {"smallest 4-byte", "\xF0\x90\x80\x80", true, 1},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 1},
    {"overlong NUL", "\xC0\x80", false, 2},
    {"overlong slash", "\xC1\xAF", false, 2},
    {"overlong 3-byte", "\xE0\x9F\xBF", false, 3},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false, 4},
    {"high surrogate", "\xED\xA0\x80", false, 3},
    {"low surrogate", "\xED\xBF\xBF", false, 3},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, 4},
    {"F5 lead", "\xF5\x80\x80\x80", false, 4},
    {"FF byte", "\xFF", false, 1},
    {"lone continuation", "\x80", false, 1},
    {"truncated 2-byte at end", "a\xD0", false, 2},
    {"truncated 3-byte at end", "a\xE2\x82", false, 3},
    {"truncated 4-byte at end", "\xF0\x9F\x98", false, 3},
    {"truncated 3-byte before ASCII", "\xE2\x82z", false, 3},
    {"valid after invalid", "\x80\xD0\x94", false, 2},
};

TEST(TextTest, ValidityAndCount) {
  for (const ValidityCase& c : kValidityCases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(isValidUTF8(c.Bytes), c.Valid);
    EXPECT_EQ(codePointCount(c.Bytes), c.CodePoints);
    std::string fixed = toValidUTF8(c.Bytes);
    // Repaired text must be valid whatever went in, and text that was valid already must come back
    // byte for byte.
    EXPECT_TRUE(isValidUTF8(fixed));
    if (c.Valid) {
      EXPECT_EQ(fixed, c.Bytes);
    }
  }
}

TEST(TextTest, DecodeAdvancesOneByteOnIllFormed) {
  // E2 82 starts a three-byte sequence that D0 cannot continue. Each of the two bytes gives its
  // own replacement, moving the position from 0 to 1 to 2, and then D0 94 is read whole and moves
  // it to 4. Skipping three bytes at the start would swallow half of the letter.
  std::string text =
      "\xE2\x82"
      "\xD0\x94";
  std::size_t pos = 0;
  EXPECT_EQ(decodeUTF8(text, pos), kReplacementChar);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decodeUTF8(text, pos), kReplacementChar);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decodeUTF8(text, pos), U'Д');
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(toValidUTF8("a\xE2\x82z"), "a" + kFFFD + kFFFD + "z");
}

TEST(TextTest, AppendUTF8) {
  // The pairs 7F/80, 7FF/800 and FFFF/10000 are the points where the encoding grows by a byte.
  // Surrogates and values above 10FFFF have no UTF-8 form, so U+FFFD is appended for them.
  const struct {
    char32_t CodePoint;
    std::string Bytes;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFFFD},
      {0xDFFF, kFFFD},
      {0x110000, kFFFD},
  };
  for (const auto& c : cases) {
    // appendUTF8 adds to what is there, so each case starts with an empty string.
    std::string out;
    appendUTF8(out, c.CodePoint);
    EXPECT_EQ(out, c.Bytes) << std::hex << static_cast<unsigned>(c.CodePoint);
  }
}

TEST(TextTest, TrimUnicodeSpace) {
  // White space is matched as whole code points, from both ends. C2 A0 is removed, but a lone A0
  // is not, and in 80 C2 A0 the scan from the end must take two bytes and stop at the 80. Likewise
  // E3 80 is only the start of U+3000 and stays.
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  да  ", "да"},
      {"да\r\n", "да"},
      {"\t\v\f да \x0B", "да"},
      {"\xC2\xA0"
       "да"
       "\xC2\xA0",
       "да"},  // U+00A0
      {"\xE3\x80\x80"
       "да"
       "\xE3\x80\x80",
       "да"},  // U+3000
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8",
       "x"},  // U+200A, U+2028
      {"\xC2\x85"
       "x"
       "\xE1\x9A\x80",
       "x"},  // U+0085, U+1680
      {"a b", "a b"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},               // U+200B is not white space
      {"x\xA0", "x\xA0"},  // a lone byte A0 is not U+00A0
      {"\xA0x", "\xA0x"},
      {"\x80\xC2\xA0", "\x80"},
      {" \xE3\x80", "\xE3\x80"},                         // truncated, kept
      {std::string("\0 x", 3), std::string("\0 x", 3)},  // NUL is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.In), c.Out) << c.In;
  }
}

TEST(TextTest, ToLowerUnicode) {
  // The letters need different steps: Д moves by 0x20 and Ё by 0x50, while Ā and Ĺ go to the next
  // code point, one from an even value and the other from an odd one. The multiplication sign lies
  // among the capitals from À to Þ but has no case; a plain shift by 0x20 would turn it into a
  // division sign.
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"Y", "y"},
      {"YES", "yes"},
      {"Д", "д"},
      {"ДА", "да"},
      {"Ё", "ё"},
      {"ЀЏ", "ѐџ"},
      {"ÀÖØÞ×ß", "àöøþ×ß"},
      {"ĀāĹĺŸŽ", "āāĺĺÿž"},
      {"İ", "i"},
      {"ΑΩΆΏ", "αωάώ"},
      {"Ա", "ա"},
      {"ＹＥＳ", "ｙｅｓ"},
      {"123 -_", "123 -_"},
      {"\xFF"
       "Д\xD0",
       "\xFF"
       "д\xD0"},  // ill-formed bytes kept as they are
      {kFFFD + "A", kFFFD + "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.In), c.Out) << c.In;
  }
}

TEST(TextTest, Neutralise) {
  // Control characters and the direction controls at U+202A to U+202E and U+2066 to U+2069 are
  // replaced, while their neighbours U+202F and U+2065 stay. Each replaced character gets a mark
  // of its own, so CR LF becomes two, and an ill-formed sequence gets one for each byte.
  const struct {
    const char* Label;
    std::string In;
    std::string Out;
  } cases[] = {
      {"plain", "Сервер #1 <a&b>", "Сервер #1 <a&b>"},
      {"ESC sequence", "\x1B[31mred", kFFFD + "[31mred"},
      {"CR LF TAB", "a\r\nb\tc", "a" + kFFFD + kFFFD + "b" + kFFFD + "c"},
      {"NUL", std::string("a\0b", 3), "a" + kFFFD + "b"},
      {"DEL", "a\x7F", "a" + kFFFD},
      {"C1 CSI",
       "\xC2\x9B"
       "2J",
       kFFFD + "2J"},
      {"C1 NEL and APC", "\xC2\x85\xC2\x9F", kFFFD + kFFFD},
      {"U+00A0 stays", "\xC2\xA0", "\xC2\xA0"},
      {"RLO U+202E",
       "abc\xE2\x80\xAE"
       "gpj.exe",
       "abc" + kFFFD + "gpj.exe"},
      {"LRE U+202A", "\xE2\x80\xAA", kFFFD},
      {"LRI U+2066",
       "\xE2\x81\xA6"
       "x",
       kFFFD + "x"},
      {"PDI U+2069", "\xE2\x81\xA9", kFFFD},
      {"U+2065 stays", "\xE2\x81\xA5", "\xE2\x81\xA5"},
      {"U+202F stays", "\xE2\x80\xAF", "\xE2\x80\xAF"},
      {"invalid bytes", "a\xFF\xC0\x80z", "a" + kFFFD + kFFFD + kFFFD + "z"},
      {"truncated at end", "x\xE2\x82", "x" + kFFFD + kFFFD},
      {"astral stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"CJK stays", "服务器", "服务器"},
      {"zero-width space and joiner stay", "a\u200Bb\u200Dc", "a\u200Bb\u200Dc"},
      {"LRM stays", "\u200E", "\u200E"},
      {"last C1 U+009F", "\xC2\x9F", kFFFD},
      {"overlong slash", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong 3-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated 4-byte then ASCII", "\xF0\x9F\x98z", kFFFD + kFFFD + kFFFD + "z"},
      {"lone continuation", "\x80", kFFFD},
      {"FE FF", "\xFE\xFF", kFFFD + kFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string out = neutralise(c.In);
    EXPECT_EQ(out, c.Out);
    EXPECT_TRUE(isValidUTF8(out));
    // isNeutral must be true exactly when neutralise would change nothing, so a caller can use
    // either one and reach the same verdict.
    EXPECT_EQ(isNeutral(c.In), c.In == c.Out);
  }
}

// Runs of kept text are scanned a word at a time: a byte to replace must be
// found wherever it falls in a word, and the text around it kept whole.
TEST(TextTest, NeutraliseFindsEachReplacedByteAtEveryOffset) {
  const struct {
    const char* Label;
    std::string Bytes;
    std::size_t Marks;  // U+FFFD it becomes
  } replaced[] = {
      {"NUL", std::string(1, '\0'), 1},
      {"US", "\x1F", 1},
      {"DEL", "\x7F", 1},
      {"C1", "\xC2\x80", 1},
      {"RLO", "\xE2\x80\xAE", 1},
      {"PDI", "\xE2\x81\xA9", 1},
      {"ill-formed byte", "\xFF", 1},
      {"truncated", "\xE2\x82", 2},
      {"lone 2-byte lead", "\xD0", 1},
      {"lone C2", "\xC2", 1},
  };
  // Space is 0x20, just above the control characters, and the tilde is 0x7E, just below DEL. A
  // test on whole words that is off by one would replace them.
  const std::string kept[] = {"abcdefghijklmnopqrstuvwx", "Ж~ \xC2\xA0ЖЖЖЖЖЖ ~",
                              " !~~~~~~~~~~~~~~~~}",
                              // ASCII runs past a word between letters of two bytes
                              "ЖЖ abcdefghijk Ж 0123456 ЖЖ 01234567890123456789 Ж"};
  for (const auto& r : replaced) {
    for (const std::string& around : kept) {
      // Runs up to and including the size, so the bytes are also tried after the last character.
      for (std::size_t at = 0; at <= around.size(); ++at) {
        // Only between code points.
        if (at < around.size() && (static_cast<unsigned char>(around[at]) & 0xC0) == 0x80) continue;
        SCOPED_TRACE(std::string(r.Label) + " at " + std::to_string(at) + " of " + around);
        // At a boundary the next byte is ASCII or a lead byte, so it cannot complete an inserted
        // lone lead, and the number of marks is the same at every offset. Inside a letter, its two
        // halves would add marks too.
        const std::string in = around.substr(0, at) + r.Bytes + around.substr(at);
        // Built from the parts by hand, so the expected text does not rely on the function under
        // test.
        std::string expected = around.substr(0, at);
        for (std::size_t i = 0; i < r.Marks; ++i) expected += kFFFD;
        expected += around.substr(at);
        EXPECT_EQ(neutralise(in), expected);
        EXPECT_FALSE(isNeutral(in));
      }
      // The surrounding text alone must pass unchanged; otherwise a failure above might not be due
      // to the inserted bytes.
      EXPECT_TRUE(isNeutral(around));
      EXPECT_EQ(neutralise(around), around);
    }
  }
}

}  // namespace
}  // namespace checker
