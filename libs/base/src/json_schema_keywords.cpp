// The keyword table, the names of error kinds, and the walk that lists ignored keywords.

#include "json_schema_keywords.hpp"

#include <string>
#include <unordered_map>

#include "kovra/base/json_schema.hpp"

namespace kovra::json_schema {

namespace detail {

namespace {

// Holds the table of known keywords and answers questions from it. find_keyword() looks a name up,
// applies() decides from the row's support and vocabulary whether it has effect under a dialect,
// and the row's shape tells a walk where subschemas sit. unsupported_keywords() joins the three:
// it takes the draft from the root's `$schema`, then recurses through the document and collects
// names with no row or no effect. ResourceIndex::scan_member() goes by the same shapes, so a wrong
// shape also hides the `$id` and `$anchor` below that keyword.
constexpr KeywordInfo kKeywords[] = {
    {"type", Shape::none, Support::implemented, kValidation},
    {"enum", Shape::none, Support::implemented, kValidation},
    {"const", Shape::none, Support::implemented, kValidation},
    {"multipleOf", Shape::none, Support::implemented, kValidation},
    {"minimum", Shape::none, Support::implemented, kValidation},
    {"maximum", Shape::none, Support::implemented, kValidation},
    {"exclusiveMinimum", Shape::none, Support::implemented, kValidation},
    {"exclusiveMaximum", Shape::none, Support::implemented, kValidation},
    {"minLength", Shape::none, Support::implemented, kValidation},
    {"maxLength", Shape::none, Support::implemented, kValidation},
    {"pattern", Shape::none, Support::implemented, kValidation},
    {"required", Shape::none, Support::implemented, kValidation},
    {"dependentRequired", Shape::none, Support::implemented, kValidation},
    {"minProperties", Shape::none, Support::implemented, kValidation},
    {"maxProperties", Shape::none, Support::implemented, kValidation},
    {"minContains", Shape::none, Support::implemented, kValidation},
    {"maxContains", Shape::none, Support::implemented, kValidation},
    {"minItems", Shape::none, Support::implemented, kValidation},
    {"maxItems", Shape::none, Support::implemented, kValidation},
    {"uniqueItems", Shape::none, Support::implemented, kValidation},
    {"properties", Shape::schema_map, Support::implemented, kApplicator},
    {"patternProperties", Shape::schema_map, Support::implemented, kApplicator},
    {"additionalProperties", Shape::schema, Support::implemented, kApplicator},
    {"propertyNames", Shape::schema, Support::implemented, kApplicator},
    {"dependentSchemas", Shape::schema_map, Support::implemented, kApplicator},
    {"prefixItems", Shape::schema_list, Support::implemented, kApplicator},
    {"items", Shape::items, Support::implemented, kApplicator},
    {"contains", Shape::schema, Support::implemented, kApplicator},
    {"allOf", Shape::schema_list, Support::implemented, kApplicator},
    {"anyOf", Shape::schema_list, Support::implemented, kApplicator},
    {"oneOf", Shape::schema_list, Support::implemented, kApplicator},
    {"not", Shape::schema, Support::implemented, kApplicator},
    {"if", Shape::schema, Support::implemented, kApplicator},
    {"then", Shape::schema, Support::implemented, kApplicator},
    {"else", Shape::schema, Support::implemented, kApplicator},
    {"additionalItems", Shape::schema, Support::older, kApplicator},
    {"dependencies", Shape::dependencies, Support::older, kApplicator},
    {"unevaluatedProperties", Shape::schema, Support::implemented, kUnevaluated},
    {"unevaluatedItems", Shape::schema, Support::implemented, kUnevaluated},
    {"$ref", Shape::none, Support::implemented, kCore},
    {"$dynamicRef", Shape::none, Support::implemented, kCore},
    {"$defs", Shape::schema_map, Support::annotation, kCore},
    {"definitions", Shape::schema_map, Support::annotation, kCore},
    {"$schema", Shape::none, Support::annotation, kCore},
    {"$id", Shape::none, Support::annotation, kCore},
    {"$anchor", Shape::none, Support::annotation, kCore},
    {"$dynamicAnchor", Shape::none, Support::annotation, kCore},
    {"$vocabulary", Shape::none, Support::annotation, kCore},
    {"$comment", Shape::none, Support::annotation, kCore},
    {"title", Shape::none, Support::annotation, kMetaData},
    {"description", Shape::none, Support::annotation, kMetaData},
    {"default", Shape::none, Support::annotation, kMetaData},
    {"examples", Shape::none, Support::annotation, kMetaData},
    {"deprecated", Shape::none, Support::annotation, kMetaData},
    {"readOnly", Shape::none, Support::annotation, kMetaData},
    {"writeOnly", Shape::none, Support::annotation, kMetaData},
    {"format", Shape::none, Support::annotation, kFormat},
    {"contentEncoding", Shape::none, Support::annotation, kContent},
    {"contentMediaType", Shape::none, Support::annotation, kContent},
    {"contentSchema", Shape::schema, Support::annotation, kContent},
};

}  // namespace

// The index is built on the first call, which the language makes thread-safe for a function-local
// static, and it is never freed, so lookups still work while other statics are destroyed at exit.
// Its keys and values point into kKeywords, so a returned pointer stays valid for the whole
// process.
const KeywordInfo* find_keyword(std::string_view name) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const KeywordInfo*>();
    for (const auto& k : kKeywords) map->emplace(k.name, &k);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// The tests run from draft to vocabulary. A dialect made from a published draft has all vocabulary
// bits set, even for draft 7, so the bits alone cannot rule out a keyword that the draft does not
// have yet.
bool applies(const KeywordInfo& info, const Dialect& dialect) {
  if (info.support == Support::older) {
    // "dependencies" ends with draft 7, while "additionalItems" still works in 2019-09. Under
    // 2019-09 the first is therefore reported as unsupported and the second is not. The vocabulary
    // bits are not consulted for either.
    return info.name == "dependencies" ? older_than_2019(dialect.draft) : older_than_2020(dialect.draft);
  }
  if (info.vocabulary == kUnevaluated && older_than_2019(dialect.draft)) return false;
  if ((info.name == "$dynamicRef" || info.name == "prefixItems") && older_than_2020(dialect.draft)) return false;
  // With bits 9 (core and validation), "minimum" (8) applies, since 9 & 8 = 8, but "properties"
  // (2) does not, since 9 & 2 = 0.
  return (dialect.vocabularies & info.vocabulary) != 0;
}

}  // namespace detail

// The switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added without a name. oneOf has two names because matching no branch and matching several are
// separate kinds. The views refer to literals and do not expire.
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::false_schema: return "false_schema";
    case ErrorKind::type: return "type";
    case ErrorKind::enum_: return "enum";
    case ErrorKind::const_: return "const";
    case ErrorKind::multiple_of: return "multipleOf";
    case ErrorKind::minimum: return "minimum";
    case ErrorKind::maximum: return "maximum";
    case ErrorKind::exclusive_minimum: return "exclusiveMinimum";
    case ErrorKind::exclusive_maximum: return "exclusiveMaximum";
    case ErrorKind::min_length: return "minLength";
    case ErrorKind::max_length: return "maxLength";
    case ErrorKind::pattern: return "pattern";
    case ErrorKind::required: return "required";
    case ErrorKind::dependent_required: return "dependentRequired";
    case ErrorKind::additional_properties: return "additionalProperties";
    case ErrorKind::property_names: return "propertyNames";
    case ErrorKind::min_properties: return "minProperties";
    case ErrorKind::max_properties: return "maxProperties";
    case ErrorKind::min_items: return "minItems";
    case ErrorKind::max_items: return "maxItems";
    case ErrorKind::unique_items: return "uniqueItems";
    case ErrorKind::contains: return "contains";
    case ErrorKind::any_of: return "anyOf";
    case ErrorKind::one_of_not_valid: return "oneOf_not_valid";
    case ErrorKind::one_of_multiple_valid: return "oneOf_multiple_valid";
    case ErrorKind::not_: return "not";
    case ErrorKind::unevaluated_properties: return "unevaluatedProperties";
    case ErrorKind::unevaluated_items: return "unevaluatedItems";
  }
  return "unknown";
}

// Both characters are replaced in one pass, so the "~" of an escape just written is not escaped
// again: "a/b~c" becomes "a~1b~0c". ResourceIndex::resolve() undoes this token by token.
std::string escape_pointer_segment(std::string_view name) {
  if (name.find_first_of("~/") == std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// `location` is the pointer of `v` itself, empty for the root. For {"properties": {"a/b": {"foo":
// 1}}} the walk passes "/properties" and "/properties/a~1b", then reports "/properties/a~1b/foo".
// A value that is no object, such as a boolean schema, ends the recursion.
void walk_unsupported(const json::Value& v, const std::string& location, const detail::Dialect& dialect,
                      std::vector<UnsupportedKeyword>& out) {
  const auto* object = v.if_object();
  if (object == nullptr) return;
  for (const auto& member : *object) {
    std::string_view name = member.key();
    const json::Value& value = member.value();
    std::string at = location + "/" + escape_pointer_segment(name);
    const auto* info = detail::find_keyword(name);
    if (info == nullptr || !detail::applies(*info, dialect)) {
      // Names starting with "x-" are passed over as extensions. In either case the value is not
      // walked: without a keyword that applies, nothing says that it holds a schema, so one
      // unknown member gives one entry, however much it contains.
      if (name.substr(0, 2) != "x-") out.push_back({at, std::string(name)});
      continue;
    }
    switch (info->shape) {
      case detail::Shape::none:
        break;
      case detail::Shape::schema:
        walk_unsupported(value, at, dialect, out);
        break;
      case detail::Shape::items:
      case detail::Shape::schema_list:
        // A list adds the element's index to the location, as in "/allOf/0". A value that is no
        // list is walked as one schema, which is the usual form of "items".
        if (const auto* list = value.if_array()) {
          for (std::size_t i = 0; i < list->size(); ++i) {
            walk_unsupported((*list)[i], at + "/" + std::to_string(i), dialect, out);
          }
        } else {
          walk_unsupported(value, at, dialect, out);
        }
        break;
      case detail::Shape::schema_map:
      case detail::Shape::dependencies:
        // The member names here are property names or patterns, not keywords, so they go into the
        // location but are not looked up. For "dependencies", a member holding a list of names is
        // no object, and the recursive call returns at once.
        if (const auto* map = value.if_object()) {
          for (const auto& m : *map) {
            walk_unsupported(m.value(), at + "/" + escape_pointer_segment(m.key()), dialect, out);
          }
        }
        break;
    }
  }
}

}  // namespace

std::vector<UnsupportedKeyword> unsupported_keywords(const json::Value& schema) {
  std::vector<UnsupportedKeyword> out;
  detail::Dialect dialect;
  if (const auto* object = schema.if_object()) {
    if (const auto* uri = object->if_contains("$schema"); uri != nullptr && uri->is_string()) {
      // A `$schema` that is missing, not a string or not a published URI leaves draft 2020-12 with
      // all vocabularies. No meta-schema is loaded here, unlike in ResourceIndex::dialect_named(),
      // so a custom `$vocabulary` has no influence on the list.
      dialect.draft = detail::published_draft(uri->get_string()).value_or(detail::Draft::draft2020);
    }
  }
  walk_unsupported(schema, "", dialect, out);
  return out;
}

}  // namespace kovra::json_schema
