// What a page template is rendered with: a tree of objects, lists, texts and
// flags, as mustache sees its data. Built once per page and moved, never
// copied, into place: a report page holds thousands of values, so a text
// that outlives the tree (a literal, the report being shown) is only
// pointed at.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reportsvc {

class PageData {
 public:
  enum class Kind : unsigned char { Object, List, Text, True, False };

  PageData() = default;  // an empty object
  PageData(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
  PageData(const char* text) : PageData(std::string(text)) {}
  // A text held elsewhere for as long as this value is rendered: not copied.
  struct Viewed {
    std::string_view Text;
  };
  PageData(Viewed viewed) : kind_(Kind::Text), viewed_(true), view_(viewed.Text) {}
  static PageData view(std::string_view text) { return PageData(Viewed{text}); }
  PageData(bool flag) : kind_(flag ? Kind::True : Kind::False) {}
  // A number would turn into a flag, as in other mustache libraries; the
  // pages write numbers as text.
  template <std::integral T>
  requires(!std::same_as<T, bool>) PageData(T)
  = delete;

  PageData(PageData&&) noexcept = default;
  PageData& operator=(PageData&&) noexcept = default;
  PageData(const PageData&) = delete;
  PageData& operator=(const PageData&) = delete;

  static PageData object(std::size_t fields);
  static PageData list(std::size_t items = 0);

  // Sets a field of an object (a later one of the same name hides the
  // earlier); the name must be a string literal. The value is made in its
  // place from what PageData is made of (a text, a Viewed, a flag), or moved
  // there once.
  template <std::size_t N, class Value>
  requires std::constructible_from<PageData, Value&&> PageData& set(const char (&name)[N],
                                                                    Value&& value) {
    setField(std::string_view(name, N - 1), headOf(std::string_view(name, N - 1)),
             std::forward<Value>(value));
    return *this;
  }
  // Appends to a list (and to nothing else: an object's values pair with
  // its names).
  void push(PageData item) {
    if (kind_ == Kind::List) values_.push_back(std::move(item));
  }

  struct Field;  // an object's name and value

  Kind kind() const { return kind_; }
  std::string_view text() const { return viewed_ ? view_ : std::string_view(text_); }
  // An object's fields in the order set (a name set twice is there twice);
  // a list's items.
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<PageData>& values() const { return values_; }

  // A name as lookups compare it: with its first eight bytes as one word,
  // so most names are told apart, or found, in one comparison.
  struct Key {
    std::string_view Name;
    std::uint64_t Head = 0;
  };
  static std::uint64_t headOf(std::string_view name) {
    std::uint64_t head = 0;
    if (!name.empty()) std::memcpy(&head, name.data(), std::min(name.size(), sizeof head));
    return head;
  }
  static Key key(std::string_view name) { return {name, headOf(name)}; }

  // The field of that name of an object; null for a missing name and for
  // anything but an object.
  const PageData* find(const Key& key) const;
  const PageData* find(std::string_view name) const { return find(key(name)); }

 private:
  explicit PageData(Kind kind) : kind_(kind) {}
  template <class Value>
  void setField(std::string_view name, std::uint64_t head, Value&& value);

  Kind kind_ = Kind::Object;
  bool viewed_ = false;  // the text is view_, not text_
  std::string_view view_;
  std::string text_;
  std::vector<Field> fields_;     // an object's: one block for names and values
  std::vector<PageData> values_;  // a list's
};

// A field of an object: its name, a string literal, and its value.
struct PageData::Field {
  template <class From>
  Field(std::string_view name, std::uint64_t head, From&& value)
      : Name(name), Head(head), Value(std::forward<From>(value)) {}

  std::string_view Name;
  std::uint64_t Head = 0;  // headOf(Name)
  PageData Value;
};

// Here, not in the source file, so that set() with its literal name is one
// inlined step: the value is made in its place, and a page sets thousands.
template <class Value>
void PageData::setField(std::string_view name, std::uint64_t head, Value&& value) {
  if (kind_ != Kind::Object) return;
  fields_.emplace_back(name, head, std::forward<Value>(value));
}

}  // namespace reportsvc
