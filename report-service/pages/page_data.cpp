#include "pages/page_data.h"

#include <algorithm>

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

const PageData* PageData::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  const auto at = std::find(names_.begin(), names_.end(), name);
  return at == names_.end() ? nullptr : &values_[static_cast<std::size_t>(at - names_.begin())];
}

void PageData::setField(std::string_view name, PageData value) {
  if (kind_ != Kind::Object) return;
  const auto at = std::find(names_.begin(), names_.end(), name);
  if (at != names_.end()) {
    values_[static_cast<std::size_t>(at - names_.begin())] = std::move(value);
    return;
  }
  names_.push_back(name);
  values_.push_back(std::move(value));
}

}  // namespace reportsvc
