// Report documents as both storages keep them. A report's JSON compresses
// to a fraction of its size, and on SQLite the bytes each write puts into
// the log and syncs are what limit the updates a second (on PostgreSQL, the
// server's own compression and out-of-row storage of the text), so a
// document is stored compressed (LZ4) when that makes it smaller, and as
// its text otherwise. On SQLite the two are told apart by the column's
// type, text or blob; on PostgreSQL they have a column each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reportsvc {

// The largest document a compressed form may claim to expand to: far above
// any request body the service accepts, so a damaged length cannot make a
// read allocate without bound.
inline constexpr std::size_t kMaxExpandedDocument = 64 * 1024 * 1024;

// The compressed form: the text's length as 4 bytes, little-endian, then
// one LZ4 block. Nothing when that is not smaller than the text.
std::optional<std::string> compressDocument(std::string_view text);

// A document as a storage writes it: its compressed form when that is
// smaller, else its text, which must outlive this.
struct DocumentToStore {
  explicit DocumentToStore(std::string_view text)
      : Text(text), Compressed(compressDocument(text)) {}
  // The bytes to store: the compressed form, or the text.
  std::string_view bytes() const { return Compressed ? std::string_view(*Compressed) : Text; }
  std::string_view Text;
  std::optional<std::string> Compressed;
};

// The text of a compressed form; nothing when the form is damaged (a length
// beyond kMaxExpandedDocument, a block that does not expand to exactly it).
std::optional<std::string> expandDocument(std::string_view compressed);

}  // namespace reportsvc
