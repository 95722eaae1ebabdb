#include "pages/page_data.h"

namespace reportsvc {

PageData PageData::object(std::size_t fields) {
  PageData data(Kind::Object);
  data.names_.reserve(fields);
  data.values_.reserve(fields);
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
  for (std::size_t i = names_.size(); i-- > 0;)
    if (sameName(names_[i], name)) return &values_[i];
  return nullptr;
}

void PageData::setField(std::string_view name, PageData value) {
  if (kind_ != Kind::Object) return;
  names_.push_back(name);
  values_.push_back(std::move(value));
}

}  // namespace reportsvc
