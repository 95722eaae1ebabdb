/*
 * Packs a document into a length prefix plus an LZ4 block, and unpacks it again. The block does
 * not record its expanded size, so the prefix tells the reader how much to allocate and what size
 * to expect.
 */
#include "storage/document_compression.h"

#include <lz4.h>

#include <cstdint>
#include <limits>

namespace reportsvc {
namespace {

constexpr std::size_t kLengthBytes = 4;
// Below this the saving is a few bytes of one page, not worth a block.
constexpr std::size_t kSmallestCompressed = 512;

}  // namespace

std::optional<std::string> compressDocument(std::string_view text) {
  // The upper limit also keeps the size within the int that LZ4 takes.
  if (text.size() < kSmallestCompressed || text.size() > kMaxExpandedDocument) return std::nullopt;
  const int textSize = static_cast<int>(text.size());
  std::string out(kLengthBytes + static_cast<std::size_t>(LZ4_compressBound(textSize)), '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  // Lowest byte first: a length of 1000 (0x3E8) is stored as E8 03 00 00.
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>(length >> (8 * i));
  const int written = LZ4_compress_default(text.data(), out.data() + kLengthBytes, textSize,
                                           static_cast<int>(out.size() - kLengthBytes));
  // The prefix counts too: a 600-byte text needs a block of at most 595 bytes to be worth keeping.
  if (written <= 0 || kLengthBytes + static_cast<std::size_t>(written) >= text.size())
    return std::nullopt;
  out.resize(kLengthBytes + static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> expandDocument(std::string_view compressed) {
  if (compressed.size() <= kLengthBytes ||
      compressed.size() - kLengthBytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  std::uint32_t length = 0;
  // Going through unsigned char matters: where char is signed, a byte like E8 would otherwise
  // sign-extend and set all the higher bits.
  for (std::size_t i = 0; i < kLengthBytes; ++i)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(compressed[i])) << (8 * i);
  if (length == 0 || length > kMaxExpandedDocument) return std::nullopt;
  std::string text(length, '\0');
  const int expanded = LZ4_decompress_safe(compressed.data() + kLengthBytes, text.data(),
                                           static_cast<int>(compressed.size() - kLengthBytes),
                                           static_cast<int>(length));
  // Negative means a malformed block; a smaller count means the prefix and the block disagree.
  if (expanded < 0 || static_cast<std::uint32_t>(expanded) != length) return std::nullopt;
  return text;
}

}  // namespace reportsvc
