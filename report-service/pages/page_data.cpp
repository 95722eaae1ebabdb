#include "pages/page_data.h"

namespace reportsvc {

PageData PageData::object(std::size_t fields) {
  PageData data(Kind::Object);
  data.fields_.reserve(fields);
  return data;
}

PageData PageData::view(std::string_view text) {
  PageData data(Kind::Text);
  data.view_ = text;
  data.viewed_ = true;
  return data;
}

PageData PageData::list(std::size_t items) {
  PageData data(Kind::List);
  data.values_.reserve(items);
  return data;
}

namespace {

// Names are a few letters, most lookups miss, and those that meet a name of
// the same length mostly differ in the first letter: no call to memcmp.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// The last field of a name wins, as if set() replaced the one before: no
// search when a field is set, and pages set each name once.
const PageData* PageData::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (std::size_t i = fields_.size(); i-- > 0;)
    if (sameName(fields_[i].Name, name)) return &fields_[i].Value;
  return nullptr;
}

void PageData::setField(std::string_view name, PageData value) {
  if (kind_ != Kind::Object) return;
  fields_.push_back({name, std::move(value)});
}

}  // namespace reportsvc
