#pragma once
// A manifest's localized text as the views write it: an object of language tag to text, tags in
// the manifest's (ascending) order.

#include "kovra/base/json.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::runtime::studios {

inline json::Value localized_json(const studio_contract::LocalizedText& text) {
  json::Object out;
  for (const auto& [tag, value] : text) out.emplace(tag, value);
  return out;
}

}  // namespace kovra::runtime::studios
