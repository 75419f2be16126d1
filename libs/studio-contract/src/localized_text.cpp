// Localized texts: read as any object of strings, written in tag order, bounded by the schema.

#include "kovra/studio_contract/localized_text.hpp"

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// The object is a map from language tag to text: propertyNames checks the tags and
// additionalProperties the texts. It needs at least one language, and no text may be empty. Only
// the longest allowed text differs between callers.
json::Value localized_form(std::int64_t longest) {
  json::Object names;
  names["pattern"] = schema::kLanguageTag;
  json::Object text;
  text["type"] = "string";
  text["minLength"] = 1;
  text["maxLength"] = longest;
  json::Object o;
  o["type"] = "object";
  o["minProperties"] = 1;
  o["maxProperties"] = 32;
  o["propertyNames"] = std::move(names);
  o["additionalProperties"] = std::move(text);
  return o;
}

}  // namespace

// Names may have 120 characters and descriptions 1000, counted per language.
json::Value localized() { return localized_form(120); }
json::Value localized_description() { return localized_form(1000); }

bool read_localized_text(const json::Node& n, LocalizedText& out, reader::Context& c) {
  return reader::read_string_map(n, out, c);
}

void write_localized_text(json::Writer& w, const LocalizedText& text) {
  w.raw('{');
  bool first = true;
  for (const auto& [tag, value] : text) {
    // The comma precedes every entry but the first, so an empty map is written as {}.
    if (!first) w.raw(',');
    first = false;
    w.key(tag);
    w.string(value);
  }
  w.raw('}');
}

}  // namespace kovra::studio_contract
