/*
 * Answers which owner an address belongs to by binary search over sorted ranges that do not
 * overlap. add() turns CSV lines into raw ranges of numeric keys, IPv4 and IPv6 apart, and stores
 * each owner once, the ranges holding only an index into owners_. build() then cuts the ranges so
 * that no two overlap; find() relies on that, so its answers hold only after build() has run.
 * loadIPOwnerFiles() runs this sequence over several files and returns either one settled table or
 * an error with an empty one.
 */
#include "diagnosis/ip_owners.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace reportsvc {
namespace {

using checker::IPAddress;

std::uint32_t keyOf4(const IPAddress& address) {
  return std::uint32_t{address.Bytes[0]} << 24 | std::uint32_t{address.Bytes[1]} << 16 |
         std::uint32_t{address.Bytes[2]} << 8 | std::uint32_t{address.Bytes[3]};
}

// High takes bytes 0 to 7 and Low bytes 8 to 15. IPKey128 compares High first, so these keys sort
// in address order too.
IPKey128 keyOf6(const IPAddress& address) {
  IPKey128 key;
  for (int i = 0; i < 8; ++i) key.High = key.High << 8 | address.Bytes[i];
  for (int i = 8; i < 16; ++i) key.Low = key.Low << 8 | address.Bytes[i];
  return key;
}

// ::ffff:a.b.c.d is the IPv4 address a.b.c.d.
bool isMapped(const IPAddress& address) {
  if (!address.V6) return false;
  for (int i = 0; i < 10; ++i)
    if (address.Bytes[i] != 0) return false;
  return address.Bytes[10] == 0xff && address.Bytes[11] == 0xff;
}

// Applied to both ends of a range in add() and to the address in find(), so a mapped address and
// its plain form meet in the same table. Relies on a default IPAddress being IPv4.
IPAddress unmapped(const IPAddress& address) {
  if (!isMapped(address)) return address;
  IPAddress v4;
  for (int i = 0; i < 4; ++i) v4.Bytes[i] = address.Bytes[12 + i];
  return v4;
}

bool isMax(std::uint32_t key) {
  return key == std::numeric_limits<std::uint32_t>::max();
}
bool isMax(const IPKey128& key) {
  return key.High == std::numeric_limits<std::uint64_t>::max() &&
         key.Low == std::numeric_limits<std::uint64_t>::max();
}
// Wraps to 0 at the highest key, so settle() asks isMax() before it steps.
std::uint32_t next(std::uint32_t key) {
  return key + 1;
}
IPKey128 next(IPKey128 key) {
  // A Low that wraps to 0 carries into High: {1, 2^64 - 1} is followed by {2, 0}.
  if (++key.Low == 0) ++key.High;
  return key;
}
std::uint32_t previous(std::uint32_t key) {
  return key - 1;
}
IPKey128 previous(IPKey128 key) {
  // The test sees Low before the decrement; a 0 there borrows from High, so {2, 0} is preceded by
  // {1, 2^64 - 1}.
  if (key.Low-- == 0) --key.High;
  return key;
}

// One line split into fields by RFC 4180: a field in double quotes may hold
// commas and doubled quotes (""). A line break inside quotes is no owner
// name: the line is malformed (and only that line is lost).
bool splitCSVLine(std::string_view line, std::vector<std::string>& fields) {
  fields.clear();
  std::size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return false;  // no closing quote
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') return false;  // text after the closing quote
    } else {
      const std::size_t comma = std::min(line.find(',', i), line.size());
      field.assign(line.substr(i, comma - i));
      if (field.find('"') != std::string::npos) return false;  // a quote inside a bare field
      i = comma;
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) return true;
    ++i;  // the comma
    // A comma at the very end still opens a field: "a,b," gives three. A line with an empty owner
    // name thus keeps its four fields.
    if (i == line.size()) {
      fields.emplace_back();
      return true;
    }
  }
}

// "12389" or "AS12389", 0 to 4294967295.
std::optional<std::int64_t> parseASN(std::string_view text) {
  // The prefix goes only when something follows it; a bare "AS" stays whole and then fails as a
  // number.
  if (text.size() > 2 && (text[0] == 'A' || text[0] == 'a') && (text[1] == 'S' || text[1] == 's'))
    text.remove_prefix(2);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // end is compared as well: "12x" is refused, not read as 12.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > std::int64_t{0xFFFFFFFF})
    return std::nullopt;
  return value;
}

}  // namespace

std::string ownerText(const IPOwner& owner) {
  std::string text = "AS" + std::to_string(owner.ASN);
  if (!owner.Name.empty()) text += " " + owner.Name;
  return text;
}

namespace {

std::string organisationKey(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  std::string key(name);
  // Only A to Z are folded; names that differ in the case of other letters stay different.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return key;
}

}  // namespace

bool sameOrganisation(const IPOwner& a, const IPOwner& b) {
  // Sharing AS number 0 is not enough: such owners must agree in name, and empty names never
  // match.
  if (a.ASN != 0 && a.ASN == b.ASN) return true;
  const std::string name = organisationKey(a.Name);
  return !name.empty() && name == organisationKey(b.Name);
}

std::uint32_t IPOwnerTable::ownerIndex(std::int64_t asn, std::string name) {
  // The digits end at the line break, so different pairs cannot form the same key. The index is
  // taken before push_back and is the slot a new owner then fills; a known owner stores nothing
  // and gets its old index back.
  std::string key = std::to_string(asn) + '\n' + name;
  auto [at, added] = index_.try_emplace(std::move(key), static_cast<std::uint32_t>(owners_.size()));
  if (added) owners_.push_back({asn, std::move(name)});
  return at->second;
}

IPOwnerTable::Counts IPOwnerTable::add(std::string_view csv) {
  Counts counts;
  std::vector<std::string> fields;
  std::size_t lineNumber = 0;
  auto malformed = [&] {
    ++counts.Malformed;
    if (counts.FirstMalformedLine == 0) counts.FirstMalformedLine = lineNumber;
  };
  while (!csv.empty()) {
    const std::size_t newline = csv.find('\n');
    std::string_view line = csv.substr(0, newline);
    csv = newline == std::string_view::npos ? std::string_view() : csv.substr(newline + 1);
    // Blank lines count too, so FirstMalformedLine is the true position in the text.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!splitCSVLine(line, fields) || fields.size() != 4) {
      malformed();
      continue;
    }
    // A header line names the columns.
    if (lineNumber == 1 && fields[0] == "ip_range_start") continue;
    const auto start = checker::parseIPAddress(fields[0]);
    const auto end = checker::parseIPAddress(fields[1]);
    const auto asn = parseASN(fields[2]);
    if (!start || !end || !asn) {
      malformed();
      continue;
    }
    const IPAddress first = unmapped(*start);
    const IPAddress last = unmapped(*end);
    if (first.V6 != last.V6) {
      malformed();
      continue;
    }
    if (!first.V6) {
      const std::uint32_t from = keyOf4(first);
      const std::uint32_t to = keyOf4(last);
      if (from > to) {
        malformed();
        continue;
      }
      v4_.push_back({from, to, ownerIndex(*asn, std::move(fields[3]))});
    } else {
      const IPKey128 from = keyOf6(first);
      const IPKey128 to = keyOf6(last);
      if (from > to) {
        malformed();
        continue;
      }
      v6_.push_back({from, to, ownerIndex(*asn, std::move(fields[3]))});
    }
    ++counts.Ranges;
  }
  return counts;
}

// A sweep over the ranges in order of their start, the ranges that hold the
// current point on a stack (innermost on top), cut into pieces that do not
// overlap. Linear after the sort.
template <typename Key>
void IPOwnerTable::settle(std::vector<Range<Key>>& ranges) {
  // Ranges with the same start and end keep the order they were added in; the last one lands on
  // top and takes all of it, so a later file overrides an earlier one.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range<Key>& a, const Range<Key>& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.End > b.End;  // the outer one first, so the inner one is on top
  });
  std::vector<Range<Key>> out;
  out.reserve(ranges.size());
  std::vector<Range<Key>> open;
  Key cursor{};  // the first address not yet given out
  bool exhausted = false;
  // Gives out what is left of a range once those above it on the stack are done. Nothing is left
  // when cursor is already past its end, as for 10-30 beneath 20-40.
  auto emit = [&](Key from, const Range<Key>& owner) {
    if (exhausted || from > owner.End) return;
    out.push_back({from, owner.End, owner.Owner});
    // No address follows the highest one: next() would wrap to 0 and open addresses already given
    // out.
    if (isMax(owner.End)) {
      exhausted = true;
    } else {
      cursor = next(owner.End);
    }
  };
  // With 10-50 of A and 20-30 of B, the start of B cuts off 10-19 for A and moves cursor to 20;
  // emptying the stack then gives 20-30 to B and 31-50 to A.
  for (const Range<Key>& range : ranges) {
    while (!open.empty() && open.back().End < range.Start) {
      emit(cursor, open.back());
      open.pop_back();
    }
    if (!open.empty() && !exhausted && cursor < range.Start) {
      // previous() cannot wrap here: cursor < range.Start means the start is above 0.
      out.push_back({cursor, previous(range.Start), open.back().Owner});
    }
    cursor = range.Start;
    exhausted = false;
    open.push_back(range);
  }
  while (!open.empty()) {
    emit(cursor, open.back());
    open.pop_back();
  }
  out.shrink_to_fit();
  ranges = std::move(out);
}

void IPOwnerTable::build() {
  settle(v4_);
  settle(v6_);
  // Only ownerIndex() reads index_; once it is emptied, a further add() would store known owners
  // again.
  index_ = {};
  owners_.shrink_to_fit();
}

template <typename Key>
std::optional<IPOwner> IPOwnerTable::search(const std::vector<Range<Key>>& ranges, Key key) const {
  // Finds the first range that starts after the key, so the one before it is the only candidate.
  // With 20-30 and 40-50, key 35 lands on 40-50, steps back to 20-30 and is past its end: no
  // owner.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), key,
                                [](const Key& k, const Range<Key>& r) { return k < r.Start; });
  if (after == ranges.begin()) return std::nullopt;
  const Range<Key>& range = *(after - 1);
  if (key > range.End) return std::nullopt;
  return owners_[range.Owner];
}

std::optional<IPOwner> IPOwnerTable::find(const IPAddress& address) const {
  const IPAddress plain = unmapped(address);
  if (!plain.V6) return search(v4_, keyOf4(plain));
  return search(v6_, keyOf6(plain));
}

// An estimate: a name's buffer is added only when its capacity exceeds the size of a string
// object, since short names can live inside IPOwner itself. index_ is not counted.
std::size_t IPOwnerTable::memoryBytes() const {
  std::size_t bytes = v4_.capacity() * sizeof(v4_[0]) + v6_.capacity() * sizeof(v6_[0]) +
                      owners_.capacity() * sizeof(IPOwner);
  for (const IPOwner& owner : owners_)
    if (owner.Name.capacity() > sizeof(std::string) - 1) bytes += owner.Name.capacity() + 1;
  return bytes;
}

checker::Result<LoadedOwners> loadIPOwnerFiles(const std::vector<std::string>& paths) {
  checker::Result<LoadedOwners> result;
  std::string summary;
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // An empty file passes and adds no ranges: copying no bytes marks the string stream as failed,
    // not the file.
    if (!file) {
      result.Value = {};
      result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                        "address owners " + path + " cannot be read");
      return result;
    }
    const IPOwnerTable::Counts counts = result.Value.Table.add(bytes.str());
    result.Value.Malformed += counts.Malformed;
    if (!summary.empty()) summary += "; ";
    summary += path + ": " + std::to_string(counts.Ranges) + " ranges";
    if (counts.Malformed > 0)
      summary += ", " + std::to_string(counts.Malformed) +
                 " malformed lines skipped (first: line " +
                 std::to_string(counts.FirstMalformedLine) + ")";
  }
  // Runs once after the last file, so overlaps between files are settled like those within one.
  result.Value.Table.build();
  result.Value.Summary = "address owners loaded: " + summary;
  return result;
}

}  // namespace reportsvc
