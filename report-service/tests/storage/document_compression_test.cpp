// Documents in their stored, compressed form: what goes in comes out byte
// for byte, and a damaged form is refused rather than read as a report.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "storage/document_compression.h"

namespace reportsvc {
namespace {

// Whole entries are added until the size is reached, so the result may overshoot: asking for 100
// gives a 12-byte opening and two 78-byte entries, 168 bytes in all. The array is left unclosed,
// since these tests treat the text as bytes and don't parse it.
std::string repetitiveJSON(std::size_t bytes) {
  std::string text = "{\"servers\":[";
  while (text.size() < bytes)
    text += R"({"name":"Сервер","host":"203.0.113.10","port":27015,"icmp":{"ok":true}},)";
  return text;
}

// The fixed seed gives the same text on every run, and the 95 printable ASCII characters are drawn
// with few repeated runs for a compressor to use.
std::string randomText(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text(bytes, ' ');
  for (char& c : text) c = static_cast<char>(' ' + random() % 95);
  return text;
}

TEST(DocumentCompression, CompressesOnlyWhenSmallerAndExpandsToTheSameBytes) {
  const struct {
    const char* What;
    std::string Text;
    bool Compressed;
  } cases[] = {
      {"empty", "", false},
      {"small, below the threshold", repetitiveJSON(100), false},
      {"a report's JSON", repetitiveJSON(20000), true},
      {"text that does not compress", randomText(20000, 7), false},
      {"with NUL and high bytes", repetitiveJSON(4000) + std::string("\0\xff\x01", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto compressed = compressDocument(c.Text);
    // No value is a proper answer here, not a failure: it says the text gained nothing from
    // compression, and such cases have no form to expand.
    ASSERT_EQ(compressed.has_value(), c.Compressed);
    if (!compressed) continue;
    EXPECT_LT(compressed->size(), c.Text.size());
    auto expanded = expandDocument(*compressed);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(*expanded, c.Text);
  }
}

TEST(DocumentCompression, DamagedFormsAreRefused) {
  const std::string text = repetitiveJSON(20000);
  const std::string good = *compressDocument(text);
  // Rewrites only the first four bytes, the expanded length with its low byte first, and leaves
  // the rest of the good form alone. A length of 1000 (0x3E8) becomes E8 03 00 00.
  auto withLength = [&](std::uint32_t length) {
    std::string form = good;
    for (int i = 0; i < 4; ++i) form[i] = static_cast<char>(length >> (8 * i));
    return form;
  };
  const struct {
    const char* What;
    std::string Form;
  } cases[] = {
      {"nothing", ""},
      {"a length alone", good.substr(0, 4)},
      {"cut short", good.substr(0, good.size() / 2)},
      {"a length one short", withLength(static_cast<std::uint32_t>(text.size() - 1))},
      {"a length one long", withLength(static_cast<std::uint32_t>(text.size() + 1))},
      {"a length of zero", withLength(0)},
      {"a length past the bound", withLength(kMaxExpandedDocument + 1)},
      {"a length of 4 GiB less one", withLength(0xffffffffu)},
      {"not a block", withLength(1000) + randomText(200, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_FALSE(expandDocument(c.Form).has_value());
  }
}

}  // namespace
}  // namespace reportsvc
