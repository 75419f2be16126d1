#pragma once
// The language-keyed texts of a Studio manifest (names, titles, descriptions, purposes), and the
// two inline schemas that bound them: the short form (120 characters) and the long form (1000).

#include <map>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::studio_contract {

// Language tag to text, in ascending byte order of the tags. A tag given twice keeps the later text.
using LocalizedText = std::map<std::string, std::string>;

struct StudioManifest;

// The text for the person's language ("en" when `english`, else "vi"); when the map lacks it, the
// text of its first tag in byte order; the empty text for an empty map.
std::string localized_pick(const LocalizedText& text, bool english);

// The Studio's name in the person's language: the wanted code resolved against the Studio's own
// locales first, then picked from its `name` as localized_pick does.
std::string localized_text(const StudioManifest& manifest, bool english);

// The inline schema of a short localized text: 1 to 32 tags, each text 1 to 120 characters.
json::Value localized();
// The inline schema of a long localized text: 1 to 32 tags, each text 1 to 1000 characters.
json::Value localized_description();

}  // namespace kovra::studio_contract
