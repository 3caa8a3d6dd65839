// CopyByJson: fills a record, map or list from another value through its JSON
// form. The destination's from_json decides how members match (our records
// match names without regard to letter case and ignore unknown members).
//
// Thread-safety: stateless.
#pragma once

#include <nlohmann/json.hpp>

#include "core/status.h"

namespace json {

template <class Dst, class Src>
core::Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return core::Error("dst cannot be nil");
  if (src == nullptr) return core::Error("src cannot be nil");
  nlohmann::json doc;
  try {
    doc = *src;
  } catch (const std::exception& e) {
    return core::Errorf("unable to marshal src: {}", e.what());
  }
  try {
    doc.get_to(*dst);
  } catch (const std::exception& e) {
    return core::Errorf("unable to unmarshal into dst: {}", e.what());
  }
  return core::Status::Ok();
}

}  // namespace json
