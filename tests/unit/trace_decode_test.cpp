#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "test_paths.h"
#include "trace/decode.h"

namespace checker {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(checker::test::fixturesDir() + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string utf8(char32_t cp) {
  std::string out;
  appendUTF8(out, cp);
  return out;
}

// cp866_table.txt holds Python's own cp866 codec, one "BYTE CODEPOINT" line
// per byte, made once with:
//   python3 -c "for b in range(128,256): print('%02X %04X' % (b, ord(bytes([b]).decode('cp866'))))"
TEST(FixEncoding, TableMatchesCodePage866ExceptFF) {
  std::string table = readFixture("cp866_table.txt");
  int checked = 0;
  std::size_t pos = 0;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string::npos) end = table.size();
    unsigned byte = 0, cp = 0;
    ASSERT_EQ(std::sscanf(table.substr(pos, end - pos).c_str(), "%X %X", &byte, &cp), 2);
    pos = end + 1;
    ASSERT_GE(byte, 0x80u);
    ASSERT_LE(byte, 0xFFu);
    char32_t expected = byte == 0xFF ? U' ' : static_cast<char32_t>(cp);
    if (byte == 0xFF) {
      EXPECT_EQ(cp, 0x00A0u);  // the code page's own no-break space
    }
    EXPECT_EQ(kCodePage866[byte - 0x80], expected) << std::hex << byte;
    // A lone high byte is never valid UTF-8, so it always goes through the table.
    EXPECT_EQ(fixEncoding(std::string(1, static_cast<char>(byte))), utf8(expected))
        << std::hex << byte;
    ++checked;
  }
  EXPECT_EQ(checked, 128);
}

TEST(FixEncoding, ByteVectors) {
  struct Case {
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"Tracing route to 192.0.2.10\r\n  1  <1 ms  192.0.2.1\r\n",
       "Tracing route to 192.0.2.10\r\n  1  <1 ms  192.0.2.1\r\n"},
      {"\x92\xE0\xA0\xE1\xE1\xA8\xE0\xAE\xA2\xAA\xA0", "Трассировка"},
      {"5\xFF\xAC\xE1", "5 мс"},
      {"Трассировка маршрута", "Трассировка маршрута"},
      // Valid UTF-8 "Тр" with one stray 0xFF: every high byte goes through the table.
      {"\xD0\xA2\xD1\x80\xFF", "╨в╤А "},
      {std::string("a\0b\x80", 4), std::string("a\0bА", 5)},
  };
  for (const Case& c : cases) {
    std::string got = fixEncoding(c.raw);
    EXPECT_EQ(got, c.decoded);
    EXPECT_TRUE(isValidUTF8(got));
  }
}

TEST(FixEncoding, RussianCapturesAgree) {
  // The same output captured from a code page 866 console and a UTF-8 one;
  // the capture's no-break spaces are byte 0xFF in code page 866.
  std::string fromOEM = fixEncoding(readFixture("trace_windows_russian_cp866.txt"));
  std::string fromUTF8 = readFixture("trace_windows_russian_utf8.txt");
  EXPECT_EQ(fixEncoding(fromUTF8), fromUTF8);
  std::string expected;
  for (std::size_t pos = 0; pos < fromUTF8.size();) {
    if (fromUTF8.compare(pos, 2, "\xC2\xA0") == 0) {
      expected += ' ';
      pos += 2;
    } else {
      expected += fromUTF8[pos++];
    }
  }
  EXPECT_EQ(fromOEM, expected);
}

}  // namespace
}  // namespace checker
