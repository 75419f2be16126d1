// Compiling a JSON Schema document into the form the evaluator walks.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "json_schema_internal.hpp"

namespace kovra::json_schema {

using detail::Compiled;
using detail::Dialect;
using detail::Keyword;
using detail::Node;
using detail::NodeId;
using detail::Op;
using detail::Shape;
using detail::Support;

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
  }
  return "unknown";
}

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

namespace detail {

// ---------------------------------------------------------------------------------------------
// Patterns

namespace {

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

namespace {

// Patterns are compiled once per process: the same few patterns (UUIDs, hashes) recur across
// schemas, and tool schemas are compiled on every call. The cache stops growing at a bound so
// that schemas from outside cannot fill memory.
class RegexCache {
 public:
  std::shared_ptr<pcre2_code> find(std::string_view pattern) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(pattern);
    return it == codes_.end() ? nullptr : it->second;
  }
  void store(std::string_view pattern, std::shared_ptr<pcre2_code> code) {
    std::lock_guard lock(mutex_);
    if (codes_.size() < kMaxEntries) codes_.emplace(std::string(pattern), std::move(code));
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<pcre2_code>, std::less<>> codes_;
};

RegexCache& regex_cache() {
  static RegexCache* cache = new RegexCache();  // never destroyed: used until the process ends
  return *cache;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  Regex regex;
  regex.code_ = regex_cache().find(pattern);
  if (regex.code_ != nullptr) return regex;
  int code = 0;
  PCRE2_SIZE offset = 0;
  // ECMA-262 escapes: \uhhhh and \u{h...}; "$" matches only at the very end, as in ECMA-262
  // without the multiline flag (PCRE2 would also accept a final line feed).
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                       PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX, &code,
                                       &offset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return Error("invalid_schema", std::string(reinterpret_cast<const char*>(buffer)) +
                                       " at offset " + std::to_string(offset));
  }
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  regex.code_ = std::shared_ptr<pcre2_code>(compiled, pcre2_code_free);
  regex_cache().store(pattern, regex.code_);
  return regex;
}

namespace {

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

bool Regex::search(std::string_view subject) const {
  thread_local MatchData match;
  // PCRE2 checks that the subject is UTF-8 before every match; ASCII needs no such check.
  const std::uint32_t options = is_ascii(subject) ? PCRE2_NO_UTF_CHECK : 0;
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       options, match.data, nullptr);
  // rc 0: matched, the one-pair vector was too small for the groups. Errors (match limits on a
  // pathological pattern, a subject that is not UTF-8) count as no match.
  return rc >= 0;
}

// ---------------------------------------------------------------------------------------------
// Keywords

namespace {

constexpr KeywordInfo kKeywords[] = {
    {"type", Shape::none, Support::implemented},
    {"enum", Shape::none, Support::implemented},
    {"const", Shape::none, Support::implemented},
    {"multipleOf", Shape::none, Support::implemented},
    {"minimum", Shape::none, Support::implemented},
    {"maximum", Shape::none, Support::implemented},
    {"exclusiveMinimum", Shape::none, Support::implemented},
    {"exclusiveMaximum", Shape::none, Support::implemented},
    {"minLength", Shape::none, Support::implemented},
    {"maxLength", Shape::none, Support::implemented},
    {"pattern", Shape::none, Support::implemented},
    {"properties", Shape::schema_map, Support::implemented},
    {"patternProperties", Shape::schema_map, Support::implemented},
    {"additionalProperties", Shape::schema, Support::implemented},
    {"propertyNames", Shape::schema, Support::implemented},
    {"required", Shape::none, Support::implemented},
    {"dependentRequired", Shape::none, Support::implemented},
    {"dependentSchemas", Shape::schema_map, Support::implemented},
    {"minProperties", Shape::none, Support::implemented},
    {"maxProperties", Shape::none, Support::implemented},
    {"prefixItems", Shape::schema_list, Support::implemented},
    {"items", Shape::items, Support::implemented},
    {"contains", Shape::schema, Support::implemented},
    {"minContains", Shape::none, Support::implemented},
    {"maxContains", Shape::none, Support::implemented},
    {"minItems", Shape::none, Support::implemented},
    {"maxItems", Shape::none, Support::implemented},
    {"uniqueItems", Shape::none, Support::implemented},
    {"allOf", Shape::schema_list, Support::implemented},
    {"anyOf", Shape::schema_list, Support::implemented},
    {"oneOf", Shape::schema_list, Support::implemented},
    {"not", Shape::schema, Support::implemented},
    {"if", Shape::schema, Support::implemented},
    {"then", Shape::schema, Support::implemented},
    {"else", Shape::schema, Support::implemented},
    {"$ref", Shape::none, Support::implemented},
    {"additionalItems", Shape::schema, Support::older},
    {"dependencies", Shape::dependencies, Support::older},
    {"$defs", Shape::schema_map, Support::annotation},
    {"definitions", Shape::schema_map, Support::annotation},
    {"$schema", Shape::none, Support::annotation},
    {"$id", Shape::none, Support::annotation},
    {"$comment", Shape::none, Support::annotation},
    {"title", Shape::none, Support::annotation},
    {"description", Shape::none, Support::annotation},
    {"default", Shape::none, Support::annotation},
    {"examples", Shape::none, Support::annotation},
    {"deprecated", Shape::none, Support::annotation},
    {"readOnly", Shape::none, Support::annotation},
    {"writeOnly", Shape::none, Support::annotation},
    {"format", Shape::none, Support::annotation},
    {"contentEncoding", Shape::none, Support::annotation},
    {"contentMediaType", Shape::none, Support::annotation},
};

}  // namespace

std::string keyword_location(const Node& node, const Keyword& keyword) {
  std::string out = node.location;
  out += '/';
  out += escape_pointer_segment(keyword.name);
  return out;
}

const KeywordInfo* find_keyword(std::string_view name) {
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const KeywordInfo*>();
    for (const auto& k : kKeywords) map->emplace(k.name, &k);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

Dialect dialect_of(const json::Value& root) {
  const auto* object = root.if_object();
  if (object == nullptr) return Dialect::draft2020;
  const auto* uri = object->if_contains("$schema");
  if (uri == nullptr || !uri->is_string()) return Dialect::draft2020;
  std::string_view text = uri->get_string();
  if (text.find("json-schema.org/draft-04/") != std::string_view::npos) return Dialect::draft4;
  if (text.find("json-schema.org/draft-06/") != std::string_view::npos) return Dialect::draft6;
  if (text.find("json-schema.org/draft-07/") != std::string_view::npos) return Dialect::draft7;
  if (text.find("json-schema.org/draft/2019-09/") != std::string_view::npos) {
    return Dialect::draft2019;
  }
  return Dialect::draft2020;
}

namespace {

bool older_than_2019(Dialect d) { return d == Dialect::draft4 || d == Dialect::draft6 || d == Dialect::draft7; }
bool older_than_2020(Dialect d) { return d != Dialect::draft2020; }

std::string_view view(const json::String& s) { return std::string_view(s.data(), s.size()); }

bool is_number(const json::Value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double as_double(const json::Value& v) {
  if (v.is_double()) return v.get_double();
  return v.is_int64() ? static_cast<double>(v.get_int64()) : static_cast<double>(v.get_uint64());
}

// A non-negative integer, also when written with a zero fraction (2020-12 counts 1.0 as integer).
bool read_count(const json::Value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64()) {
    if (v.get_int64() < 0) return false;
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (!(d >= 0) || std::trunc(d) != d) return false;
    out = d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(d);
    return true;
  }
  return false;
}

std::uint8_t type_bit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Resource {
  const json::Value* root = nullptr;
  std::string location;  // the resource root's JSON Pointer in the document
};

class Compiler {
 public:
  explicit Compiler(Compiled& c) : c_(c), dialect_(dialect_of(c.document)) { c_.dialect = dialect_; }

  Result<void> run() {
    Resource root{&c_.document, ""};
    node_for(&c_.document, "", root);
    while (!pending_.empty()) {
      auto [id, resource] = std::move(pending_.back());
      pending_.pop_back();
      KOVRA_TRY_VOID(compile_node(id, resource));
    }
    KOVRA_TRY_VOID(check_loops());
    find_discriminators();
    return ok();
  }

 private:
  Error fail(std::string_view location, std::string_view what) const {
    std::string message = "invalid schema at ";
    message += location.empty() ? std::string_view("the root") : location;
    message += ": ";
    message += what;
    return Error("invalid_schema", std::move(message));
  }

  std::string_view id_name() const { return dialect_ == Dialect::draft4 ? "id" : "$id"; }

  // Schema resources by their `$id`, for references that name one.
  void collect_ids(const json::Value& v, const std::string& location) {
    if (const auto* array = v.if_array()) {
      for (std::size_t i = 0; i < array->size(); ++i) {
        collect_ids((*array)[i], location + "/" + std::to_string(i));
      }
      return;
    }
    const auto* object = v.if_object();
    if (object == nullptr) return;
    if (const auto* id = object->if_contains(id_name()); id != nullptr && id->is_string()) {
      std::string_view uri = view(id->get_string());
      if (!uri.empty() && uri.back() == '#') uri.remove_suffix(1);  // an empty fragment names the same
      ids_.emplace(std::string(uri), Resource{&v, location});
    }
    for (const auto& member : *object) {
      std::string_view name = member.key();
      // Literal values may hold anything, "$id" included.
      if (name == "enum" || name == "const" || name == "default" || name == "examples") continue;
      collect_ids(member.value(), location + "/" + escape_pointer_segment(name));
    }
  }

  NodeId node_for(const json::Value* v, std::string location, const Resource& resource) {
    if (auto found = ids_by_value_.find(v); found != ids_by_value_.end()) return found->second;
    auto id = static_cast<NodeId>(c_.nodes.size());
    Node node;
    node.location = std::move(location);
    node.source = v;
    Resource own = resource;
    if (const auto* object = v->if_object(); object != nullptr && v != resource.root) {
      if (const auto* sid = object->if_contains(id_name()); sid != nullptr && sid->is_string()) {
        own = Resource{v, node.location};
      }
    }
    c_.nodes.push_back(std::move(node));
    ids_by_value_.emplace(v, id);
    pending_.emplace_back(id, std::move(own));
    return id;
  }

  Result<NodeId> subschema(const json::Value& v, const std::string& location,
                           const Resource& resource) {
    if (!v.is_object() && !v.is_bool()) return fail(location, "a schema must be an object or a boolean");
    return node_for(&v, location, resource);
  }

  Result<std::vector<NodeId>> schema_list(const json::Value& v, const std::string& location,
                                          const Resource& resource, bool allow_empty) {
    const auto* array = v.if_array();
    if (array == nullptr || (array->empty() && !allow_empty)) {
      return fail(location, allow_empty ? "must be a list of schemas" : "must be a non-empty list of schemas");
    }
    std::vector<NodeId> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      KOVRA_TRY(NodeId id, subschema((*array)[i], location + "/" + std::to_string(i), resource));
      out.push_back(id);
    }
    return out;
  }

  Result<std::vector<std::string_view>> name_list(const json::Value& v, const std::string& location) {
    const auto* array = v.if_array();
    if (array == nullptr) return fail(location, "must be a list of names");
    std::vector<std::string_view> out;
    out.reserve(array->size());
    for (const auto& e : *array) {
      if (!e.is_string()) return fail(location, "must be a list of names");
      out.push_back(view(e.get_string()));
    }
    return out;
  }

  Result<NodeId> resolve_ref(std::string_view ref, const Resource& resource,
                             const std::string& location) {
    auto quoted = json::to_string(json::Value(json::String(ref)));
    std::string_view base = ref;
    std::string_view fragment;
    if (auto hash = ref.find('#'); hash != std::string_view::npos) {
      base = ref.substr(0, hash);
      fragment = ref.substr(hash + 1);
    }
    const Resource* target_resource = &resource;
    if (!base.empty()) {
      if (!ids_collected_) {
        collect_ids(c_.document, "");
        ids_collected_ = true;
      }
      auto found = ids_.find(std::string(base));
      if (found == ids_.end()) return fail(location, "cannot resolve the reference " + quoted);
      target_resource = &found->second;
    }
    std::string decoded;
    for (std::size_t i = 0; i < fragment.size(); ++i) {
      if (fragment[i] == '%' && i + 2 < fragment.size() && hex_value(fragment[i + 1]) >= 0 &&
          hex_value(fragment[i + 2]) >= 0) {
        decoded += static_cast<char>(hex_value(fragment[i + 1]) * 16 + hex_value(fragment[i + 2]));
        i += 2;
      } else {
        decoded += fragment[i];
      }
    }
    if (!decoded.empty() && decoded[0] != '/') {
      return fail(location, "anchor references are not supported: " + quoted);
    }
    const json::Value* target = target_resource->root;
    std::string target_location = target_resource->location;
    std::size_t at = 0;
    while (at < decoded.size()) {
      std::size_t end = decoded.find('/', at + 1);
      if (end == std::string::npos) end = decoded.size();
      std::string token;
      for (std::size_t i = at + 1; i < end; ++i) {
        if (decoded[i] == '~' && i + 1 < end && (decoded[i + 1] == '0' || decoded[i + 1] == '1')) {
          token += decoded[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += decoded[i];
        }
      }
      at = end;
      if (const auto* object = target->if_object()) {
        target = object->if_contains(token);
      } else if (const auto* array = target->if_array()) {
        bool digits = !token.empty() && token.size() < 20 &&
                      std::all_of(token.begin(), token.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                      (token.size() == 1 || token[0] != '0');
        std::size_t index = digits ? std::stoull(token) : array->size();
        target = index < array->size() ? &(*array)[index] : nullptr;
      } else {
        target = nullptr;
      }
      if (target == nullptr) return fail(location, "the reference " + quoted + " points to nothing");
      target_location += '/';
      target_location += escape_pointer_segment(token);
    }
    if (!target->is_object() && !target->is_bool()) {
      return fail(location, "the reference " + quoted + " does not point to a schema");
    }
    return node_for(target, std::move(target_location), *target_resource);
  }

  Result<void> compile_node(NodeId id, const Resource& resource) {
    const json::Value& v = *c_.nodes[id].source;
    const std::string location = c_.nodes[id].location;
    if (v.is_bool()) {
      c_.nodes[id].is_bool = true;
      c_.nodes[id].bool_value = v.get_bool();
      return ok();
    }
    const auto* object = v.if_object();
    if (object == nullptr) return fail(location, "a schema must be an object or a boolean");

    std::vector<Keyword> keywords;
    keywords.reserve(object->size());
    // Older drafts ignore every sibling of "$ref".
    const bool ref_only = older_than_2019(dialect_) && object->contains("$ref");
    for (const auto& member : *object) {
      std::string_view name = member.key();
      if (ref_only && name != "$ref") continue;
      const auto* info = find_keyword(name);
      if (info == nullptr || info->support == Support::annotation) continue;
      const json::Value& value = member.value();
      std::string at = location;
      at += '/';
      at += escape_pointer_segment(name);
      auto add = [&](Op op) -> Keyword& {
        Keyword& k = keywords.emplace_back();
        k.op = op;
        k.name = name;
        k.value = &value;
        return k;
      };
      auto count_keyword = [&](Op op) -> Result<void> {
        std::uint64_t n = 0;
        if (!read_count(value, n)) return fail(at, "must be a non-negative integer");
        add(op).count = n;
        return ok();
      };
      auto number_keyword = [&](Op op) -> Result<void> {
        if (!is_number(value)) return fail(at, "must be a number");
        add(op).number = &value;
        return ok();
      };

      if (name == "type") {
        std::uint8_t bits = 0;
        if (value.is_string()) {
          bits = type_bit(view(value.get_string()));
          if (bits == 0) return fail(at, "unknown type name");
        } else if (const auto* list = value.if_array(); list != nullptr && !list->empty()) {
          for (const auto& e : *list) {
            std::uint8_t bit = e.is_string() ? type_bit(view(e.get_string())) : 0;
            if (bit == 0) return fail(at, "unknown type name");
            bits |= bit;
          }
        } else {
          return fail(at, "must be a type name or a non-empty list of type names");
        }
        add(Op::type).types = bits;
      } else if (name == "enum") {
        if (!value.is_array()) return fail(at, "must be a list");
        add(Op::enum_);
      } else if (name == "const") {
        add(Op::const_);
      } else if (name == "multipleOf") {
        if (!is_number(value) || !(as_double(value) > 0)) {
          return fail(at, "must be a number above zero");
        }
        add(Op::multiple_of).number = &value;
      } else if (name == "minimum") {
        KOVRA_TRY_VOID(number_keyword(Op::minimum));
      } else if (name == "maximum") {
        KOVRA_TRY_VOID(number_keyword(Op::maximum));
      } else if (name == "exclusiveMinimum" || name == "exclusiveMaximum") {
        if (dialect_ == Dialect::draft4 && value.is_bool()) continue;  // a flag on minimum/maximum
        KOVRA_TRY_VOID(number_keyword(name == "exclusiveMinimum" ? Op::exclusive_minimum
                                                                 : Op::exclusive_maximum));
      } else if (name == "minLength") {
        KOVRA_TRY_VOID(count_keyword(Op::min_length));
      } else if (name == "maxLength") {
        KOVRA_TRY_VOID(count_keyword(Op::max_length));
      } else if (name == "pattern") {
        if (!value.is_string()) return fail(at, "must be a string");
        auto regex = Regex::compile(view(value.get_string()));
        if (!regex) return fail(at, "invalid regular expression: " + regex.error().message);
        add(Op::pattern).regex = std::move(*regex);
      } else if (name == "properties") {
        const auto* props = value.if_object();
        if (props == nullptr) return fail(at, "must be an object");
        Keyword k;
        for (const auto& p : *props) {
          KOVRA_TRY(NodeId sub, subschema(p.value(), at + "/" + escape_pointer_segment(p.key()), resource));
          k.props.emplace_back(p.key(), sub);
        }
        Keyword& added = add(Op::properties);
        added.props = std::move(k.props);
      } else if (name == "patternProperties") {
        const auto* props = value.if_object();
        if (props == nullptr) return fail(at, "must be an object");
        std::vector<std::pair<Regex, NodeId>> list;
        for (const auto& p : *props) {
          std::string sub_at = at + "/" + escape_pointer_segment(p.key());
          auto regex = Regex::compile(p.key());
          if (!regex) return fail(sub_at, "invalid regular expression: " + regex.error().message);
          KOVRA_TRY(NodeId sub, subschema(p.value(), sub_at, resource));
          list.emplace_back(std::move(*regex), sub);
        }
        add(Op::pattern_properties).pattern_props = std::move(list);
      } else if (name == "additionalProperties" || name == "propertyNames" || name == "contains" ||
                 name == "not") {
        KOVRA_TRY(NodeId sub, subschema(value, at, resource));
        Op op = name == "additionalProperties" ? Op::additional_properties
                : name == "propertyNames"      ? Op::property_names
                : name == "contains"           ? Op::contains
                                               : Op::not_;
        add(op).subs = {sub};
      } else if (name == "required") {
        KOVRA_TRY(auto names, name_list(value, at));
        add(Op::required).names = std::move(names);
      } else if (name == "dependentRequired" ||
                 (name == "dependencies" && older_than_2019(dialect_))) {
        const auto* deps = value.if_object();
        if (deps == nullptr) return fail(at, "must be an object");
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> names;
        std::vector<std::pair<std::string_view, NodeId>> schemas;
        for (const auto& d : *deps) {
          std::string sub_at = at + "/" + escape_pointer_segment(d.key());
          if (name == "dependencies" && !d.value().is_array()) {
            KOVRA_TRY(NodeId sub, subschema(d.value(), sub_at, resource));
            schemas.emplace_back(d.key(), sub);
          } else {
            KOVRA_TRY(auto list, name_list(d.value(), sub_at));
            names.emplace_back(d.key(), std::move(list));
          }
        }
        if (!names.empty() || name == "dependentRequired") add(Op::dependent_required).deps = std::move(names);
        if (!schemas.empty()) add(Op::dependent_schemas).dep_schemas = std::move(schemas);
      } else if (name == "dependentSchemas") {
        const auto* deps = value.if_object();
        if (deps == nullptr) return fail(at, "must be an object");
        std::vector<std::pair<std::string_view, NodeId>> schemas;
        for (const auto& d : *deps) {
          KOVRA_TRY(NodeId sub, subschema(d.value(), at + "/" + escape_pointer_segment(d.key()), resource));
          schemas.emplace_back(d.key(), sub);
        }
        add(Op::dependent_schemas).dep_schemas = std::move(schemas);
      } else if (name == "minProperties") {
        KOVRA_TRY_VOID(count_keyword(Op::min_properties));
      } else if (name == "maxProperties") {
        KOVRA_TRY_VOID(count_keyword(Op::max_properties));
      } else if (name == "prefixItems" && !older_than_2020(dialect_)) {
        KOVRA_TRY(auto subs, schema_list(value, at, resource, false));
        add(Op::prefix_items).subs = std::move(subs);
      } else if (name == "items") {
        if (value.is_array() && older_than_2020(dialect_)) {
          KOVRA_TRY(auto subs, schema_list(value, at, resource, true));
          add(Op::prefix_items).subs = std::move(subs);
        } else {
          KOVRA_TRY(NodeId sub, subschema(value, at, resource));
          add(Op::items).subs = {sub};
        }
      } else if (name == "additionalItems" && older_than_2020(dialect_)) {
        KOVRA_TRY(NodeId sub, subschema(value, at, resource));
        add(Op::additional_items).subs = {sub};
      } else if (name == "minContains" || name == "maxContains") {
        std::uint64_t n = 0;
        if (!read_count(value, n)) return fail(at, "must be a non-negative integer");
        // Read by the sibling "contains" below.
      } else if (name == "minItems") {
        KOVRA_TRY_VOID(count_keyword(Op::min_items));
      } else if (name == "maxItems") {
        KOVRA_TRY_VOID(count_keyword(Op::max_items));
      } else if (name == "uniqueItems") {
        if (!value.is_bool()) return fail(at, "must be a boolean");
        if (value.get_bool()) add(Op::unique_items);
      } else if (name == "allOf" || name == "anyOf" || name == "oneOf") {
        KOVRA_TRY(auto subs, schema_list(value, at, resource, false));
        add(name == "allOf" ? Op::all_of : name == "anyOf" ? Op::any_of : Op::one_of).subs = std::move(subs);
      } else if (name == "if") {
        KOVRA_TRY(NodeId if_sub, subschema(value, at, resource));
        NodeId then_sub = kNoNode, else_sub = kNoNode;
        if (const auto* t = object->if_contains("then")) {
          KOVRA_TRY(NodeId s, subschema(*t, location + "/then", resource));
          then_sub = s;
        }
        if (const auto* e = object->if_contains("else")) {
          KOVRA_TRY(NodeId s, subschema(*e, location + "/else", resource));
          else_sub = s;
        }
        add(Op::if_).subs = {if_sub, then_sub, else_sub};
      } else if (name == "then" || name == "else") {
        if (!value.is_object() && !value.is_bool()) return fail(at, "a schema must be an object or a boolean");
      } else if (name == "$ref") {
        if (!value.is_string()) return fail(at, "must be a string");
        KOVRA_TRY(NodeId target, resolve_ref(view(value.get_string()), resource, at));
        add(Op::ref).subs = {target};
      }
      // Anything else is a keyword of another dialect, which this one ignores.
    }

    // Keywords that read their siblings. additionalItems applies only beside a list of items.
    const bool has_prefix = std::any_of(keywords.begin(), keywords.end(),
                                        [](const Keyword& k) { return k.op == Op::prefix_items; });
    if (!has_prefix) {
      keywords.erase(std::remove_if(keywords.begin(), keywords.end(),
                                    [](const Keyword& k) { return k.op == Op::additional_items; }),
                     keywords.end());
    }
    int properties = -1, pattern_properties = -1;
    std::uint64_t prefix_size = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      if (keywords[i].op == Op::properties) properties = static_cast<int>(i);
      if (keywords[i].op == Op::pattern_properties) pattern_properties = static_cast<int>(i);
      if (keywords[i].op == Op::prefix_items) prefix_size = keywords[i].subs.size();
    }
    if (properties >= 0) {
      auto& props = keywords[static_cast<std::size_t>(properties)].props;
      std::sort(props.begin(), props.end());
    }
    for (auto& k : keywords) {
      switch (k.op) {
        case Op::additional_properties:
          // It skips the members its siblings name or match, wherever they stand.
          if (properties >= 0) {
            for (const auto& p : keywords[static_cast<std::size_t>(properties)].props) {
              k.sorted_names.push_back(p.first);
            }
          }
          if (pattern_properties >= 0) {
            k.pattern_props = keywords[static_cast<std::size_t>(pattern_properties)].pattern_props;
          }
          break;
        case Op::items:
        case Op::additional_items:
          k.count = prefix_size;
          break;
        case Op::contains:
          if (const auto* min = object->if_contains("minContains")) read_count(*min, k.min_contains);
          if (const auto* max = object->if_contains("maxContains")) {
            k.has_max_contains = read_count(*max, k.max_contains);
          }
          break;
        case Op::minimum:
        case Op::maximum:
          if (dialect_ == Dialect::draft4) {
            const auto* flag = object->if_contains(k.op == Op::minimum ? "exclusiveMinimum" : "exclusiveMaximum");
            if (flag != nullptr && flag->is_bool() && flag->get_bool()) {
              k.op = k.op == Op::minimum ? Op::exclusive_minimum : Op::exclusive_maximum;
            }
          }
          break;
        default:
          break;
      }
    }
    c_.nodes[id].keywords = std::move(keywords);
    return ok();
  }

  // Applicators that stay on the same value must not reach their own schema again, or
  // evaluation would never end.
  Result<void> check_loops() const {
    enum : std::uint8_t { kWhite, kGrey, kBlack };
    std::vector<std::uint8_t> colour(c_.nodes.size(), kWhite);
    struct Frame {
      NodeId node;
      std::size_t keyword = 0;
      std::size_t sub = 0;
    };
    for (NodeId start = 0; start < c_.nodes.size(); ++start) {
      if (colour[start] != kWhite) continue;
      std::vector<Frame> stack{{start}};
      colour[start] = kGrey;
      while (!stack.empty()) {
        Frame& f = stack.back();
        const auto& keywords = c_.nodes[f.node].keywords;
        NodeId next = kNoNode;
        while (f.keyword < keywords.size() && next == kNoNode) {
          const Keyword& k = keywords[f.keyword];
          bool in_place = k.op == Op::all_of || k.op == Op::any_of || k.op == Op::one_of ||
                          k.op == Op::not_ || k.op == Op::if_ || k.op == Op::ref;
          const std::size_t size = k.op == Op::dependent_schemas ? k.dep_schemas.size()
                                   : in_place                    ? k.subs.size()
                                                                 : 0;
          if (f.sub < size) {
            next = k.op == Op::dependent_schemas ? k.dep_schemas[f.sub].second : k.subs[f.sub];
            ++f.sub;
          } else {
            ++f.keyword;
            f.sub = 0;
          }
          if (next == kNoNode) continue;
          if (colour[next] == kGrey) {
            return fail(keyword_location(c_.nodes[f.node], k),
                        "references loop without consuming any part of the value");
          }
          if (colour[next] == kBlack) next = kNoNode;
        }
        if (next == kNoNode) {
          colour[f.node] = kBlack;
          stack.pop_back();
        } else {
          colour[next] = kGrey;
          stack.push_back({next});
        }
      }
    }
    return ok();
  }

  // The member a branch pins with a string const, or empty.
  std::string_view pinned_text(NodeId branch, std::string_view member) const {
    const Node& n = c_.nodes[branch];
    for (const Keyword& k : n.keywords) {
      if (k.op != Op::properties) continue;
      auto it = std::lower_bound(k.props.begin(), k.props.end(), member,
                                 [](const auto& p, std::string_view name) { return p.first < name; });
      if (it == k.props.end() || it->first != member) return {};
      for (const Keyword& pk : c_.nodes[it->second].keywords) {
        if (pk.op == Op::const_ && pk.value->is_string()) return view(pk.value->get_string());
      }
    }
    return {};
  }

  void find_discriminators() {
    for (Node& n : c_.nodes) {
      for (Keyword& k : n.keywords) {
        if ((k.op != Op::any_of && k.op != Op::one_of) || k.subs.size() < 4) continue;
        const Node& first = c_.nodes[k.subs[0]];
        for (const Keyword& fk : first.keywords) {
          if (fk.op != Op::properties) continue;
          for (const auto& candidate : fk.props) {
            std::vector<std::pair<std::string_view, std::uint32_t>> by_const;
            for (std::uint32_t i = 0; i < k.subs.size(); ++i) {
              // An empty const text cannot be told from "not pinned"; such schemas go without.
              std::string_view text = pinned_text(k.subs[i], candidate.first);
              if (text.empty()) break;
              by_const.emplace_back(text, i);
            }
            if (by_const.size() != k.subs.size()) continue;
            std::sort(by_const.begin(), by_const.end());
            k.discriminator = candidate.first;
            k.by_const = std::move(by_const);
            break;
          }
          break;
        }
      }
    }
  }

  Compiled& c_;
  Dialect dialect_;
  std::unordered_map<std::string, Resource> ids_;
  bool ids_collected_ = false;
  std::unordered_map<const json::Value*, NodeId> ids_by_value_;
  std::vector<std::pair<NodeId, Resource>> pending_;
};

}  // namespace
}  // namespace detail

Result<Schema> Schema::compile(const json::Value& schema) {
  auto compiled = std::make_shared<Compiled>();
  compiled->document = schema;
  detail::Compiler compiler(*compiled);
  KOVRA_TRY_VOID(compiler.run());
  return Schema(std::move(compiled));
}

const json::Value& Schema::document() const { return impl_->document; }

// ---------------------------------------------------------------------------------------------
// Keywords the validator ignores

namespace {

void walk_unsupported(const json::Value& v, const std::string& location, Dialect dialect,
                      std::vector<UnsupportedKeyword>& out) {
  const auto* object = v.if_object();
  if (object == nullptr) return;
  for (const auto& member : *object) {
    std::string_view name = member.key();
    const json::Value& value = member.value();
    std::string at = location + "/" + escape_pointer_segment(name);
    const auto* info = detail::find_keyword(name);
    bool known = info != nullptr &&
                 (info->support != Support::older ||
                  (name == "dependencies" ? detail::older_than_2019(dialect) : detail::older_than_2020(dialect)));
    if (!known) {
      if (name.substr(0, 2) != "x-") out.push_back({at, std::string(name)});
      continue;
    }
    switch (info->shape) {
      case Shape::none:
        break;
      case Shape::schema:
        walk_unsupported(value, at, dialect, out);
        break;
      case Shape::items:
      case Shape::schema_list:
        if (const auto* list = value.if_array()) {
          for (std::size_t i = 0; i < list->size(); ++i) {
            walk_unsupported((*list)[i], at + "/" + std::to_string(i), dialect, out);
          }
        } else {
          walk_unsupported(value, at, dialect, out);
        }
        break;
      case Shape::schema_map:
      case Shape::dependencies:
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
  walk_unsupported(schema, "", detail::dialect_of(schema), out);
  return out;
}

}  // namespace kovra::json_schema
