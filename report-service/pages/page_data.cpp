#include "pages/page_data.h"

#include <algorithm>
#include <cstring>

namespace reportsvc {

PageData PageData::object(std::size_t fields) {
  PageData data(Kind::Object);
  data.fields_.reserve(fields);
  return data;
}

PageData PageData::list(std::size_t items) {
  PageData data(Kind::List);
  data.values_.reserve(items);
  return data;
}

// The last field of a name wins, as if set() replaced the one before: no
// search when a field is set, and pages set each name once. Names are a few
// letters and most lookups on a page's context stack miss: the heads and
// lengths decide nearly all of them.
const PageData* PageData::find(const Key& key) const {
  if (kind_ != Kind::Object) return nullptr;
  const std::size_t size = key.Name.size();
  for (std::size_t i = fields_.size(); i-- > 0;) {
    const Field& field = fields_[i];
    if (field.Head != key.Head || field.Name.size() != size) continue;
    if (size <= sizeof key.Head ||
        std::memcmp(field.Name.data() + sizeof key.Head, key.Name.data() + sizeof key.Head,
                    size - sizeof key.Head) == 0)
      return &field.Value;
  }
  return nullptr;
}

}  // namespace reportsvc
