// Schema resources: the base URI of every schema, the resources and anchors of each document,
// and the resolution of references against them.

#include "json_schema_resources.hpp"

#include <utility>

#include <boost/url.hpp>

#include "json_schema_internal.hpp"
#include "json_schema_keywords.hpp"
#include "json_schema_metaschemas.hpp"
#include "kovra/base/ascii.hpp"

namespace kovra::json_schema::detail {

namespace {

// The base of a root document without `$id`: any absolute URI serves, as only fragments and
// absolute references can be resolved against it.
constexpr std::string_view kRootBase = "urn:kovra:schema";

// Counts the documents that load() adds; the root is not among them. Once 64 are held, the next
// URI not seen before is an error, even if nothing would have been found for it.
constexpr std::size_t kMaxDocuments = 64;

// "%2F" becomes 2 * 16 + 15 = 47, the "/". A "%" without two hex digits after it is kept as plain
// text instead of being refused.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii::hex_value(text[i + 1]) >= 0 &&
        ascii::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string json_quoted(std::string_view text) { return json::to_string(json::Value(json::String(text))); }


// The result only tells whether a string was found; it points to `out`, not into the document. On
// nullptr `out` keeps its earlier text, so callers that reuse one buffer must test the result.
const std::string* string_member(const json::Object& object, std::string_view name, std::string& out) {
  const auto* v = object.if_contains(name);
  if (v == nullptr || !v->is_string()) return nullptr;
  out.assign(view(v->get_string()));
  return &out;
}

// One step of a JSON Pointer, or nullptr when it names nothing.
const json::Value* step(const json::Value& from, const std::string& token) {
  if (const auto* object = from.if_object()) return object->if_contains(token);
  const auto* array = from.if_array();
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the sum below
  // cannot wrap there. "0" is an index, but "01" is not, as JSON Pointer allows no leading zeros.
  if (array == nullptr || token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  for (char ch : token) {
    if (ch < '0' || ch > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(ch - '0');
  }
  return index < array->size() ? &(*array)[index] : nullptr;
}

}  // namespace

// The base must be a full URI with a scheme, while the reference may be relative; nullopt means
// that one of them does not parse or that they do not combine. The result is normalized because it
// serves as a lookup key, and two spellings of one URI have to meet in the same entry.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view reference) {
  auto parsed_base = boost::urls::parse_uri(base);
  auto parsed_reference = boost::urls::parse_uri_reference(reference);
  if (!parsed_base || !parsed_reference) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*parsed_base, *parsed_reference, out)) return std::nullopt;
  out.normalize();
  return std::string(out.buffer());
}

ResourceIndex::ResourceIndex(const json::Value& root, const DocumentResolver& resolver)
    : root_(root), resolver_(resolver) {}

// An id is the URI's position in bases_, so a SchemaPlace can be copied down the tree with a
// number instead of a string. A URI seen before keeps its first id.
std::uint32_t ResourceIndex::intern_base(std::string uri) {
  auto [it, added] = base_ids_.emplace(uri, static_cast<std::uint32_t>(bases_.size()));
  if (added) bases_.push_back(std::move(uri));
  return it->second;
}

// Has to succeed before resolve() is called, which reads the places and locations recorded here.
// The empty prefix makes locations in the root document plain pointers, while those in loaded
// documents start with "uri#".
Result<void> ResourceIndex::index_root() {
  resources_.emplace(std::string(kRootBase), &root_);
  prefix_.clear();
  steps_.clear();
  return scan(root_, SchemaPlace{intern_base(std::string(kRootBase)), Dialect{}, &root_}, true);
}

// Has entries for document roots and for schemas whose `$id` starts a resource. An ordinary
// subschema gives nullptr, and resolve() then keeps the place of the resource around it.
const SchemaPlace* ResourceIndex::resource_place(const json::Value* schema) const {
  auto it = places_.find(schema);
  return it == places_.end() ? nullptr : &it->second;
}

const std::vector<std::pair<std::string, NamedSchema>>& ResourceIndex::dynamic_anchors(
    const json::Value* resource) const {
  static const std::vector<std::pair<std::string, NamedSchema>> kNone;
  auto it = dynamic_.find(resource);
  return it == dynamic_.end() ? kNone : it->second;
}

// `inherited` is only the dialect in which a loaded meta-schema is scanned; it does not flow into
// the result. Loading can come back here through the meta-schema's own `$schema`. One that names
// itself ends the cycle, since load() registers a document before scanning it.
Result<Dialect> ResourceIndex::dialect_named(std::string_view schema_uri, const Dialect& inherited) {
  if (auto draft = published_draft(schema_uri)) return Dialect{*draft, kAllVocabularies};
  std::string uri(schema_uri.substr(0, schema_uri.find('#')));
  KOVRA_TRY(const json::Value* meta, load(uri, inherited));
  Dialect dialect;
  const auto* object = meta == nullptr ? nullptr : meta->if_object();
  if (object == nullptr) return dialect;  // an unknown meta-schema: draft 2020-12 as a whole
  std::string text;
  if (string_member(*object, "$schema", text) != nullptr) {
    dialect.draft = published_draft(text).value_or(Draft::draft2020);
  }
  if (const auto* vocabulary = object->if_contains("$vocabulary")) {
    KOVRA_TRY(dialect.vocabularies, listed_vocabularies(*vocabulary));
  }
  return dialect;
}

Result<const json::Value*> ResourceIndex::load(const std::string& uri, const Dialect& inherited) {
  if (auto it = resources_.find(uri); it != resources_.end()) return it->second;
  // A URI that led to nothing is remembered too, so the resolver is asked for it once, and later
  // calls get nullptr.
  if (!tried_.emplace(uri, true).second) return static_cast<const json::Value*>(nullptr);
  // Documents whose relative references name ever new documents would load without end.
  if (documents_.size() >= kMaxDocuments) {
    return Error::coded("invalid_schema",
                        "references reach more than " + std::to_string(kMaxDocuments) + " documents");
  }
  // Published meta-schemas come first, so a resolver cannot replace them.
  std::shared_ptr<const json::Value> document = published_metaschema(uri);
  if (document == nullptr && resolver_) {
    if (auto supplied = resolver_(uri)) document = std::make_shared<const json::Value>(std::move(*supplied));
  }
  if (document == nullptr) return static_cast<const json::Value*>(nullptr);
  // The indexes hold raw pointers into the document, and this shared pointer keeps it alive for
  // them.
  documents_.push_back(document);
  resources_.emplace(uri, document.get());
  // A meta-schema may be loaded while another document is being scanned.
  std::string prefix = std::exchange(prefix_, uri + "#");
  std::vector<Step> steps = std::exchange(steps_, {});
  // A document without its own `$schema` is read in the dialect of the schema that referred to it.
  // The result is checked only after prefix_ and steps_ are back, so the interrupted scan gets its
  // location again on failure as well.
  auto scanned = scan(*document, SchemaPlace{intern_base(uri), inherited, document.get()}, true);
  prefix_ = std::move(prefix);
  steps_ = std::move(steps);
  KOVRA_TRY_VOID(std::move(scanned));
  return document.get();
}

// `place` is taken by value: a new base, resource or dialect found here reaches the schemas below
// but not the siblings. The order matters, as `$id` sets the base for the anchors and `$schema`
// sets the draft that decides which anchor keywords count.
Result<void> ResourceIndex::scan(const json::Value& v, SchemaPlace place, bool document_root) {
  const auto* object = v.if_object();
  if (object == nullptr) {
    if (document_root) {
      // A document that is just true or false still needs its entries, because resolve() looks up
      // the root of whatever load() returns.
      places_.emplace(&v, place);
      locations_.emplace(&v, location());
    }
    return ok();
  }
  std::string text;
  bool resource_root = document_root;
  // Older drafts ignore every sibling of "$ref", "$id" included.
  const bool ref_only = older_than_2019(place.dialect.draft) && object->contains("$ref");
  const std::string_view id_name = place.dialect.draft == Draft::draft4 ? "id" : "$id";
  if (!ref_only && string_member(*object, id_name, text) != nullptr) {
    const std::size_t hash = text.find('#');
    if (auto resolved = resolve_uri(base_uri(place.base), std::string_view(text).substr(0, hash))) {
      // Traced for "item#part": hash is 4, "item" is resolved and becomes a resource, then "part"
      // is stored as an anchor under the new base. For "#part" hash is 0, so the base stays and
      // only the anchor is added. With emplace(), the first schema to claim a URI keeps it.
      if (hash != 0) {
        resources_.emplace(*resolved, &v);
        place.base = intern_base(std::move(*resolved));
        resource_root = true;
      }
      // An "$id" of "#name" is how older drafts spell an anchor.
      if (hash != std::string::npos && hash + 1 < text.size()) {
        anchors_.emplace(base_uri(place.base) + "#" + text.substr(hash + 1), NamedSchema{&v, place, location()});
      }
    }
  }
  if (resource_root) {
    place.resource = &v;
    if (string_member(*object, "$schema", text) != nullptr) {
      KOVRA_TRY(place.dialect, dialect_named(text, place.dialect));
    }
    places_.emplace(&v, place);
    locations_.emplace(&v, location());
  }
  if (!older_than_2019(place.dialect.draft) && string_member(*object, "$anchor", text) != nullptr) {
    anchors_.emplace(base_uri(place.base) + "#" + text, NamedSchema{&v, place, location()});
  }
  if (!older_than_2020(place.dialect.draft) && string_member(*object, "$dynamicAnchor", text) != nullptr) {
    // Stored as a plain anchor as well, so an ordinary `$ref` can reach it; the list per resource
    // is what dynamic_anchors() hands out.
    anchors_.emplace(base_uri(place.base) + "#" + text, NamedSchema{&v, place, location()});
    dynamic_[place.resource].emplace_back(text, NamedSchema{&v, place, location()});
  }
  for (const auto& member : *object) KOVRA_TRY_VOID(scan_member(member.value(), member.key(), place));
  return ok();
}

// Goes by the keyword's shape and does not ask applies(). A value of the wrong kind, such as an
// object under "allOf", matches no branch and is skipped without an error. steps_ leaves with the
// length it came with.
Result<void> ResourceIndex::scan_member(const json::Value& v, std::string_view name, const SchemaPlace& place) {
  const KeywordInfo* info = find_keyword(name);
  if (info == nullptr || info->shape == Shape::none) return ok();
  const std::size_t depth = steps_.size();
  steps_.push_back({name});
  Result<void> result = ok();
  if (info->shape == Shape::schema || (info->shape == Shape::items && !v.is_array())) {
    result = scan(v, place, false);
  } else if (const auto* list = v.if_array(); list != nullptr && info->shape != Shape::schema_map) {
    for (std::size_t i = 0; i < list->size() && result; ++i) {
      // Drops the previous element's index but keeps the keyword's name: "allOf", 0 is cut to
      // "allOf" before 1 is added.
      steps_.resize(depth + 1);
      steps_.push_back({{}, i});
      result = scan((*list)[i], place, false);
    }
  } else if (const auto* map = v.if_object(); map != nullptr && info->shape != Shape::schema_list) {
    for (const auto& m : *map) {
      if (!result) break;
      steps_.resize(depth + 1);
      steps_.push_back({m.key()});
      result = scan(m.value(), place, false);
    }
  }
  steps_.resize(depth);
  return result;
}

std::string ResourceIndex::location() const {
  std::string out = prefix_;
  for (const Step& step : steps_) {
    out += '/';
    // The data pointer, not the length, separates an index from a name, since a member name can be
    // the empty string. Steps "items" and 2 give "/items/2".
    out += step.member.data() != nullptr ? escape_pointer_segment(step.member) : std::to_string(step.index);
  }
  return out;
}

// The part before "#" selects a document or resource, which may load it, and the fragment then
// selects a schema inside: empty for the root, a leading "/" for a JSON Pointer, anything else for
// an anchor. For "#/$defs/a~1b" the tokens are "$defs" and "a/b".
Result<RefTarget> ResourceIndex::resolve(std::string_view reference, const SchemaPlace& from) {
  const std::size_t hash = reference.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : reference.substr(hash + 1);
  // A fragment alone names the current resource: no URI to parse.
  auto uri = hash == 0 ? std::optional<std::string>(base_uri(from.base))
                       : resolve_uri(base_uri(from.base), reference.substr(0, hash));
  if (!uri) {
    return Error::coded("invalid_schema", "the reference " + json_quoted(reference) + " is not a URI reference");
  }
  KOVRA_TRY(const json::Value* root, load(*uri, from.dialect));
  if (root == nullptr) return Error::coded("invalid_schema", "cannot resolve the reference " + json_quoted(reference));

  const std::string decoded = percent_decoded(fragment);
  RefTarget out;
  if (!decoded.empty() && decoded[0] != '/') {
    // The key is built as in scan(): absolute URI, "#", name. It is looked up after load(), which
    // may just have added it.
    auto anchor = anchors_.find(*uri + "#" + decoded);
    if (anchor == anchors_.end()) {
      return Error::coded("invalid_schema", "the reference " + json_quoted(reference) + " names no anchor");
    }
    out = RefTarget{anchor->second.value, anchor->second.place, anchor->second.location};
  } else {
    out = RefTarget{root, places_.at(root), locations_.at(root)};
  }
  // Along a pointer, the last resource root passed gives the place; the target may stand inside
  // a member no keyword reads as a schema.
  std::size_t at = decoded.empty() || decoded[0] != '/' ? decoded.size() : 0;
  while (at < decoded.size()) {
    std::size_t end = decoded.find('/', at + 1);
    if (end == std::string::npos) end = decoded.size();
    std::string token;
    for (std::size_t i = at + 1; i < end; ++i) {
      // Decoding in one pass turns "~01" into "~1"; replacing "~0" first and "~1" afterwards would
      // wrongly give "/".
      if (decoded[i] == '~' && i + 1 < end && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
        token += decoded[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += decoded[i];
      }
    }
    at = end;
    out.value = step(*out.value, token);
    if (out.value == nullptr) {
      return Error::coded("invalid_schema", "the reference " + json_quoted(reference) + " points to nothing");
    }
    out.location += '/';
    out.location += escape_pointer_segment(token);
    // Passing a schema with its own `$id` switches the base and dialect, so references inside the
    // target resolve against that resource. The location goes on as a pointer from where the walk
    // began.
    if (const SchemaPlace* place = resource_place(out.value)) out.place = *place;
  }
  // Tested only at the end, as the steps between may well be arrays, like the one in "/allOf/0".
  if (!out.value->is_object() && !out.value->is_bool()) {
    return Error::coded("invalid_schema", "the reference " + json_quoted(reference) + " does not point to a schema");
  }
  return out;
}

}  // namespace kovra::json_schema::detail
