// Compiling a JSON Schema document into the form the evaluator walks.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "json_schema_internal.hpp"
#include "json_schema_keywords.hpp"
#include "json_schema_resources.hpp"
#include "json_schema_values.hpp"

namespace kovra::json_schema {

namespace detail {

// A JSON Pointer to the keyword, used in error text: a node at "/properties/a" and the keyword
// "minLength" give "/properties/a/minLength". The name is escaped because a '/' or '~' inside it
// would otherwise read as pointer syntax.
std::string keyword_location(const Node& node, const Keyword& keyword) {
  std::string out = node.location;
  out += '/';
  out += escape_pointer_segment(keyword.name);
  return out;
}

namespace {

// The caller must know that v is a number, since whatever is neither double nor int64 is read as
// uint64. Integers above 2^53 may be rounded, which does not matter for the test against zero in
// multipleOf.
double as_double(const json::Value& v) {
  if (v.is_double()) return v.get_double();
  return v.is_int64() ? static_cast<double>(v.get_int64()) : static_cast<double>(v.get_uint64());
}

// A non-negative integer, also when written with a zero fraction (2020-12 counts 1.0 as integer).
bool read_count(const json::Value& v, std::uint64_t& out) {
  // The output is written only on success, so a caller's default survives a value that is refused.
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
    // Written as a negated comparison so that NaN is refused along with negative numbers. 3.0
    // passes, 3.5 fails the trunc test.
    if (!(d >= 0) || std::trunc(d) != d) return false;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such counts
    // saturate at the largest value; 1e30 becomes 2^64 - 1.
    out = d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(d);
    return true;
  }
  return false;
}

// Returns one bit per type name, so that a list of types can be merged with OR. Zero means an
// unknown name, and the callers turn it into an error.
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

// The name a `$dynamicRef` looks up along the dynamic scope: its fragment, when that is a plain
// name and the statically resolved target declares the same `$dynamicAnchor`. Otherwise the
// reference behaves as `$ref`.
std::string dynamic_anchor_of(std::string_view reference, const json::Value& target) {
  // With a target that declares "$dynamicAnchor": "node", "#node" gives "node". "#/items" is a
  // pointer and "other.json" has no fragment, so both give an empty string.
  const std::size_t hash = reference.find('#');
  if (hash == std::string_view::npos) return {};
  const std::string_view name = reference.substr(hash + 1);
  if (name.empty() || name[0] == '/') return {};
  const auto* object = target.if_object();
  const auto* declared = object == nullptr ? nullptr : object->if_contains("$dynamicAnchor");
  if (declared == nullptr || !declared->is_string() || view(declared->get_string()) != name) return {};
  return std::string(name);
}

// Turns schema values into nodes that refer to each other by id. A node gets its id when it is
// first mentioned and its keywords later, from a worklist, so recursive schemas become cycles of
// ids instead of endless recursion. The passes that look across nodes run once the worklist is
// empty.
class Compiler {
 public:
  // Both references are kept, so the compiled form and the index must outlive the compiler. The
  // index must already have indexed its root, because run() looks the root up there.
  Compiler(Compiled& c, ResourceIndex& index) : c_(c), index_(index) {}

  Result<void> run() {
    const SchemaPlace* root = index_.resource_place(&c_.document);
    if (root == nullptr) return fail("", "a schema must be an object or a boolean");
    // The first node created, so the root schema has id 0 when the compiled form starts out empty.
    node_for(&c_.document, "", *root);
    while (!pending_.empty()) {
      // The entry is moved out and popped before compiling, because compile_node pushes new
      // entries and may reallocate the vector.
      auto [id, place] = std::move(pending_.back());
      pending_.pop_back();
      KOVRA_TRY_VOID(compile_node(id, place));
    }
    // Both passes need the keywords of all nodes, so they must wait until the worklist is empty.
    // The discriminator search also relies on the property lists that compile_node has sorted.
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
    return Error::coded("invalid_schema", std::move(message));
  }

  // Returns the id for a schema value, creating the node and queueing it on first sight. Identity
  // is the value's address, so a schema reached both by position and by "$ref" is compiled once,
  // and keeps the location and place of whichever call came first. The addressed values must
  // therefore stay put.
  NodeId node_for(const json::Value* v, std::string location, const SchemaPlace& place) {
    if (auto found = ids_by_value_.find(v); found != ids_by_value_.end()) return found->second;
    auto id = static_cast<NodeId>(c_.nodes.size());
    Node node;
    node.location = std::move(location);
    node.source = v;
    c_.nodes.push_back(std::move(node));
    // Registered before resource_for runs, since that may call back here for a dynamic anchor on
    // this very value; the nested call then finds the id instead of making a second node.
    ids_by_value_.emplace(v, id);
    pending_.emplace_back(id, place);
    const std::uint32_t resource = resource_for(place.resource);
    // Looked up again by id: resource_for can add nodes and move the vector's storage.
    c_.nodes[id].resource = resource;
    return id;
  }

  // The resource's index; a resource seen for the first time brings its dynamic anchors in, as
  // a `$dynamicRef` may reach them through the dynamic scope alone.
  std::uint32_t resource_for(const json::Value* root) {
    // Neighbouring schemas mostly share a resource, so the last answer is tried before the hash
    // lookup.
    if (root == last_resource_.first) return last_resource_.second;
    if (auto found = resource_ids_.find(root); found != resource_ids_.end()) {
      last_resource_ = *found;
      return found->second;
    }
    auto index = static_cast<std::uint32_t>(c_.resources.size());
    // The index is registered before the anchors are visited. Their nodes ask for their resource
    // too, and would recurse without end if this one were still unknown.
    resource_ids_.emplace(root, index);
    c_.resources.emplace_back();
    // Collected in a local list and stored by index afterwards, because node_for can re-enter this
    // method and grow the resources vector, which would invalidate a reference into it.
    std::vector<std::pair<std::string, NodeId>> anchors;
    for (const auto& [name, schema] : index_.dynamic_anchors(root)) {
      anchors.emplace_back(name, node_for(schema.value, schema.location, schema.place));
    }
    c_.resources[index].dynamic_anchors = std::move(anchors);
    return index;
  }

  // Checks the shape and hands out an id; the content is compiled later from the worklist, so
  // errors inside the subschema surface there.
  Result<NodeId> subschema(const json::Value& v, const std::string& location, const SchemaPlace& parent) {
    if (!v.is_object() && !v.is_bool()) return fail(location, "a schema must be an object or a boolean");
    // A schema with its own `$id` starts a resource; any other shares its parent's.
    const SchemaPlace* own = index_.resource_place(&v);
    return node_for(&v, location, own != nullptr ? *own : parent);
  }

  // Gives the ids in list order, each element located by its index, such as "/allOf/0". Only the
  // array form of "items" passes allow_empty.
  Result<std::vector<NodeId>> schema_list(const json::Value& v, const std::string& location,
                                          const SchemaPlace& place, bool allow_empty) {
    const auto* array = v.if_array();
    if (array == nullptr || (array->empty() && !allow_empty)) {
      return fail(location, allow_empty ? "must be a list of schemas" : "must be a non-empty list of schemas");
    }
    std::vector<NodeId> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      KOVRA_TRY(NodeId id, subschema((*array)[i], location + "/" + std::to_string(i), place));
      out.push_back(id);
    }
    return out;
  }

  // The names are views into the schema document and stay valid only as long as it does. Order and
  // duplicates are kept, and an empty list is accepted.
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

  // Works in two passes. The first turns each member into a keyword in document order; the second
  // fills in what depends on siblings, which may stand before or after the keyword that needs
  // them.
  Result<void> compile_node(NodeId id, const SchemaPlace& place) {
    const json::Value& v = *c_.nodes[id].source;
    // Copied, because creating subschema nodes can reallocate the node vector. The reference v
    // above is unaffected: it points at the JSON value, not into the node.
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
    const Dialect& dialect = place.dialect;
    // Older drafts ignore every sibling of "$ref".
    const bool ref_only = older_than_2019(dialect.draft) && object->contains("$ref");
    std::vector<Keyword> last;  // unevaluated*: they read what every other keyword evaluated
    for (const auto& member : *object) {
      std::string_view name = member.key();
      if (ref_only && name != "$ref") continue;
      const auto* info = find_keyword(name);
      // A skipped keyword creates no nodes, so a schema beneath it is compiled only if a reference
      // or a dynamic anchor leads to it.
      if (info == nullptr || info->support == Support::annotation || !applies(*info, dialect)) continue;
      const json::Value& value = member.value();
      std::string at = location;
      at += '/';
      at += escape_pointer_segment(name);
      // The returned reference is good only until the next call, as emplace_back may move the
      // keywords. Name and value point into the document and are not copied.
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
      // Keeps a pointer to the JSON number instead of a double, so large integers lose no digits.
      auto number_keyword = [&](Op op) -> Result<void> {
        if (!is_number(value)) return fail(at, "must be a number");
        add(op).number = &value;
        return ok();
      };

      if (name == "type") {
        // ["string", "null"] becomes kString | kNull; a repeated name changes nothing.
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
        // is_number comes first because as_double requires a number. The negated comparison
        // refuses NaN as well as zero and negative values.
        if (!is_number(value) || !(as_double(value) > 0)) {
          return fail(at, "must be a number above zero");
        }
        add(Op::multiple_of).number = &value;
      } else if (name == "minimum") {
        KOVRA_TRY_VOID(number_keyword(Op::minimum));
      } else if (name == "maximum") {
        KOVRA_TRY_VOID(number_keyword(Op::maximum));
      } else if (name == "exclusiveMinimum" || name == "exclusiveMaximum") {
        // The flag produces no keyword of its own. The second pass reads it when it handles the
        // sibling minimum or maximum.
        if (dialect.draft == Draft::draft4 && value.is_bool()) continue;  // a flag on minimum/maximum
        KOVRA_TRY_VOID(number_keyword(name == "exclusiveMinimum" ? Op::exclusive_minimum
                                                                 : Op::exclusive_maximum));
      } else if (name == "minLength") {
        KOVRA_TRY_VOID(count_keyword(Op::min_length));
      } else if (name == "maxLength") {
        KOVRA_TRY_VOID(count_keyword(Op::max_length));
      } else if (name == "pattern") {
        if (!value.is_string()) return fail(at, "must be a string");
        // Compiled here once, so a bad expression is reported with its place in the schema and not
        // while a value is being checked.
        auto regex = Regex::compile(view(value.get_string()));
        if (!regex) return fail(at, "invalid regular expression: " + regex.error().message);
        add(Op::pattern).regex = std::move(*regex);
      } else if (name == "properties") {
        const auto* props = value.if_object();
        if (props == nullptr) return fail(at, "must be an object");
        Keyword k;
        for (const auto& p : *props) {
          KOVRA_TRY(NodeId sub, subschema(p.value(), at + "/" + escape_pointer_segment(p.key()), place));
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
          KOVRA_TRY(NodeId sub, subschema(p.value(), sub_at, place));
          list.emplace_back(std::move(*regex), sub);
        }
        add(Op::pattern_properties).pattern_props = std::move(list);
      } else if (name == "additionalProperties" || name == "propertyNames" || name == "contains" ||
                 name == "not") {
        KOVRA_TRY(NodeId sub, subschema(value, at, place));
        Op op = name == "additionalProperties" ? Op::additional_properties
                : name == "propertyNames"      ? Op::property_names
                : name == "contains"           ? Op::contains
                                               : Op::not_;
        add(op).subs = {sub};
      } else if (name == "required") {
        KOVRA_TRY(auto names, name_list(value, at));
        add(Op::required).names = std::move(names);
      } else if (name == "dependentRequired" ||
                 (name == "dependencies" && older_than_2019(dialect.draft))) {
        const auto* deps = value.if_object();
        if (deps == nullptr) return fail(at, "must be an object");
        std::vector<std::pair<std::string_view, std::vector<std::string_view>>> names;
        std::vector<std::pair<std::string_view, NodeId>> schemas;
        for (const auto& d : *deps) {
          std::string sub_at = at + "/" + escape_pointer_segment(d.key());
          // The older keyword mixes two forms and is split by the type of each entry: {"a": ["b"],
          // "c": {...}} yields a dependent_required for "a" and a dependent_schemas for "c". Both
          // keep the name "dependencies", so reported locations match the document.
          if (name == "dependencies" && !d.value().is_array()) {
            KOVRA_TRY(NodeId sub, subschema(d.value(), sub_at, place));
            schemas.emplace_back(d.key(), sub);
          } else {
            KOVRA_TRY(auto list, name_list(d.value(), sub_at));
            names.emplace_back(d.key(), std::move(list));
          }
        }
        // An empty dependentRequired still yields a keyword, while an empty "dependencies" yields
        // none.
        if (!names.empty() || name == "dependentRequired") add(Op::dependent_required).deps = std::move(names);
        if (!schemas.empty()) add(Op::dependent_schemas).dep_schemas = std::move(schemas);
      } else if (name == "dependentSchemas") {
        const auto* deps = value.if_object();
        if (deps == nullptr) return fail(at, "must be an object");
        std::vector<std::pair<std::string_view, NodeId>> schemas;
        for (const auto& d : *deps) {
          KOVRA_TRY(NodeId sub, subschema(d.value(), at + "/" + escape_pointer_segment(d.key()), place));
          schemas.emplace_back(d.key(), sub);
        }
        add(Op::dependent_schemas).dep_schemas = std::move(schemas);
      } else if (name == "minProperties") {
        KOVRA_TRY_VOID(count_keyword(Op::min_properties));
      } else if (name == "maxProperties") {
        KOVRA_TRY_VOID(count_keyword(Op::max_properties));
      } else if (name == "prefixItems") {
        KOVRA_TRY(auto subs, schema_list(value, at, place, false));
        add(Op::prefix_items).subs = std::move(subs);
      } else if (name == "items") {
        // Before 2020-12 a list under "items" meant what prefixItems means now, so it gets the
        // same op, and may be empty. In newer dialects a list falls to the else branch, where
        // subschema refuses it.
        if (value.is_array() && older_than_2020(dialect.draft)) {
          KOVRA_TRY(auto subs, schema_list(value, at, place, true));
          add(Op::prefix_items).subs = std::move(subs);
        } else {
          KOVRA_TRY(NodeId sub, subschema(value, at, place));
          add(Op::items).subs = {sub};
        }
      } else if (name == "additionalItems") {
        KOVRA_TRY(NodeId sub, subschema(value, at, place));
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
        // A false value places no constraint, so nothing is added.
        if (value.get_bool()) add(Op::unique_items);
      } else if (name == "allOf" || name == "anyOf" || name == "oneOf") {
        KOVRA_TRY(auto subs, schema_list(value, at, place, false));
        add(name == "allOf" ? Op::all_of : name == "anyOf" ? Op::any_of : Op::one_of).subs = std::move(subs);
      } else if (name == "if") {
        KOVRA_TRY(NodeId if_sub, subschema(value, at, place));
        // There are always three slots in the order if, then, else, with kNoNode marking an absent
        // branch, so code walking subs must test for it.
        NodeId then_sub = kNoNode, else_sub = kNoNode;
        if (const auto* t = object->if_contains("then")) {
          KOVRA_TRY(NodeId s, subschema(*t, location + "/then", place));
          then_sub = s;
        }
        if (const auto* e = object->if_contains("else")) {
          KOVRA_TRY(NodeId s, subschema(*e, location + "/else", place));
          else_sub = s;
        }
        add(Op::if_).subs = {if_sub, then_sub, else_sub};
      } else if (name == "then" || name == "else") {
        // Checks the shape only. The node is made by the "if" branch above, so without a sibling
        // "if" these have no effect.
        if (!value.is_object() && !value.is_bool()) return fail(at, "a schema must be an object or a boolean");
      } else if (name == "$ref" || name == "$dynamicRef") {
        if (!value.is_string()) return fail(at, "must be a string");
        const std::string_view reference = view(value.get_string());
        auto target = index_.resolve(reference, place);
        if (!target) return fail(at, target.error().message);
        // The target may be a schema already compiled or still in progress, even this one;
        // node_for then returns the existing id, which is how recursion is expressed.
        const NodeId sub = node_for(target->value, target->location, target->place);
        Keyword& k = add(name == "$ref" ? Op::ref : Op::dynamic_ref);
        k.subs = {sub};
        // An empty anchor marks a $dynamicRef that acts as a plain $ref. Only a non-empty one sets
        // has_dynamic_refs.
        if (name == "$dynamicRef") k.anchor = dynamic_anchor_of(reference, *target->value);
        c_.has_dynamic_refs = c_.has_dynamic_refs || !k.anchor.empty();
      } else if (name == "unevaluatedProperties" || name == "unevaluatedItems") {
        KOVRA_TRY(NodeId sub, subschema(value, at, place));
        Keyword& k = last.emplace_back();
        k.op = name == "unevaluatedProperties" ? Op::unevaluated_properties : Op::unevaluated_items;
        k.name = name;
        k.value = &value;
        k.subs = {sub};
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
    // Positions in keywords, or -1 when absent. They are taken after the erase above, which shifts
    // the elements behind the removed one.
    int properties = -1, pattern_properties = -1;
    std::uint64_t prefix_size = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      if (keywords[i].op == Op::properties) properties = static_cast<int>(i);
      if (keywords[i].op == Op::pattern_properties) pattern_properties = static_cast<int>(i);
      if (keywords[i].op == Op::prefix_items) prefix_size = keywords[i].subs.size();
    }
    if (properties >= 0) {
      auto& props = keywords[static_cast<std::size_t>(properties)].props;
      // Sorted by name because pinned_text searches this list by bisection. It has to happen
      // before the next loop, which copies the names in this order into sorted_names.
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
            // A copy, since the patternProperties keyword still needs its own list.
            k.pattern_props = keywords[static_cast<std::size_t>(pattern_properties)].pattern_props;
          }
          break;
        case Op::items:
        case Op::additional_items:
          // The number of leading items that the prefix covers: with prefixItems [A, B] beside
          // items C the count is 2, and without a prefix it is 0.
          k.count = prefix_size;
          break;
        case Op::contains:
          // Without the validation vocabulary the two limits have no meaning, so contains keeps
          // its defaults.
          if ((dialect.vocabularies & kValidation) == 0) break;
          if (const auto* min = object->if_contains("minContains")) read_count(*min, k.min_contains);
          if (const auto* max = object->if_contains("maxContains")) {
            // The flag tells a limit of 0 apart from no limit at all.
            k.has_max_contains = read_count(*max, k.max_contains);
          }
          break;
        case Op::minimum:
        case Op::maximum:
          // Draft 4 writes an exclusive bound as a flag: {"maximum": 10, "exclusiveMaximum": true}
          // becomes exclusive_maximum with the number 10. The name stays "maximum", where the
          // number stands.
          if (dialect.draft == Draft::draft4) {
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
    c_.nodes[id].collects = !last.empty();
    // Appended after all others, so a walk in list order reaches them once their siblings have
    // been evaluated.
    for (Keyword& k : last) keywords.push_back(std::move(k));
    c_.nodes[id].keywords = std::move(keywords);
    return ok();
  }

  // How many subschemas a keyword applies to the same value, and the i-th of them (kNoNode for an
  // absent then or else): they must not lead back to the keyword's own schema. A dynamic
  // reference may land on its static target or on any anchor of its name.
  std::size_t in_place_count(const Keyword& k) const {
    // Keywords such as properties and items count as 0 because they move on to a part of the
    // value, so recursion through them ends with the value.
    switch (k.op) {
      case Op::all_of:
      case Op::any_of:
      case Op::one_of:
      case Op::not_:
      case Op::if_:
      case Op::ref:
        return k.subs.size();
      case Op::dynamic_ref: {
        // Relies on dynamic_targets_, which check_loops fills before its first call here.
        auto found = k.anchor.empty() ? dynamic_targets_.end() : dynamic_targets_.find(k.anchor);
        return 1 + (found == dynamic_targets_.end() ? 0 : found->second.size());
      }
      case Op::dependent_schemas:
        return k.dep_schemas.size();
      default:
        return 0;
    }
  }

  NodeId in_place_target(const Keyword& k, std::size_t i) const {
    if (k.op == Op::dependent_schemas) return k.dep_schemas[i].second;
    // Index 0 is the static target in subs; the anchors of the same name follow from index 1,
    // hence the shift by one.
    if (k.op == Op::dynamic_ref && i > 0) return dynamic_targets_.find(k.anchor)->second[i - 1];
    return k.subs[i];
  }

  // Applicators that stay on the same value must not reach their own schema again, or
  // evaluation would never end.
  Result<void> check_loops() {
    // A depth-first search: white is unvisited, grey is on the current path, black is finished.
    // Reaching a grey node closes a loop. {"$ref": "#"} fails at once, as the root is grey when
    // its own reference leads back to it, while {"properties": {"a": {"$ref": "#"}}} passes, as
    // properties adds no edge.
    enum : std::uint8_t { kWhite, kGrey, kBlack };
    for (const Resource& r : c_.resources) {
      // The map's keys are views of the names held in the resources, so the resources must not
      // change from here on.
      for (const auto& [name, node] : r.dynamic_anchors) dynamic_targets_[name].push_back(node);
    }
    std::vector<std::uint8_t> colour(c_.nodes.size(), kWhite);
    // Where to resume in a node after a branch returns. An explicit stack keeps long reference
    // chains from exhausting the call stack.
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
          if (f.sub < in_place_count(k)) {
            next = in_place_target(k, f.sub);
            // Advanced before descending, so that on return the search goes on with the next
            // target and does not repeat this one.
            ++f.sub;
          } else {
            ++f.keyword;
            f.sub = 0;
          }
          // Either this keyword has no more targets or the slot was an absent then or else.
          // kNoNode must not be used to index colour.
          if (next == kNoNode) continue;
          if (colour[next] == kGrey) {
            return fail(keyword_location(c_.nodes[f.node], k),
                        "references loop without consuming any part of the value");
          }
          // A finished node is known to lead to no loop, so the search moves on without entering
          // it again.
          if (colour[next] == kBlack) next = kNoNode;
        }
        if (next == kNoNode) {
          colour[f.node] = kBlack;
          stack.pop_back();
        } else {
          colour[next] = kGrey;
          // This may move the frames, so f must not be used after it.
          stack.push_back({next});
        }
      }
    }
    return ok();
  }

  // The member a branch pins with a string const, or empty.
  std::string_view pinned_text(NodeId branch, std::string_view member) const {
    // Looks only at the branch's own properties and at a const directly on the member. A branch
    // that gets them through "$ref" or allOf counts as not pinned.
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

  // Finds a member that tells the branches of an anyOf or oneOf apart. With four branches whose
  // "kind" is pinned to "a", "b", "c" and "d", discriminator becomes "kind" and by_const maps each
  // text to its branch index. Lists of fewer than four branches are left as they are.
  void find_discriminators() {
    for (Node& n : c_.nodes) {
      for (Keyword& k : n.keywords) {
        if ((k.op != Op::any_of && k.op != Op::one_of) || k.subs.size() < 4) continue;
        // The member must be pinned in every branch, so the properties of the first one are all
        // the candidates there are. They are tried in name order and the first that fits wins.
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
            // The loop above stops at the first branch that does not pin the member, which leaves
            // the list short and rules the candidate out.
            if (by_const.size() != k.subs.size()) continue;
            // Ordered by text for lookup. Branches that pin the same text stay next to each other,
            // in order of their index.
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
  ResourceIndex& index_;
  std::unordered_map<const json::Value*, NodeId> ids_by_value_;
  std::unordered_map<const json::Value*, std::uint32_t> resource_ids_;
  std::vector<std::pair<NodeId, SchemaPlace>> pending_;
  std::unordered_map<std::string_view, std::vector<NodeId>> dynamic_targets_;  // by anchor name
  std::pair<const json::Value*, std::uint32_t> last_resource_{nullptr, 0};
};

}  // namespace
}  // namespace detail

Result<Schema> Schema::compile(const json::Value& schema, const DocumentResolver& resolver) {
  auto compiled = std::make_shared<detail::Compiled>();
  // Compiled from its own copy, so the nodes' pointers and views do not depend on the caller's
  // value. The copy must be in place before the index and the compiler take addresses in it.
  compiled->document = schema;
  detail::ResourceIndex index(compiled->document, resolver);
  if (auto indexed = index.index_root(); !indexed) {
    return Error::coded("invalid_schema", "invalid schema at the root: " + indexed.error().message);
  }
  detail::Compiler compiler(*compiled, index);
  KOVRA_TRY_VOID(compiler.run());
  // Taken after run(), because compiling still resolves references through the index. Nodes may
  // point into these documents, so they must live as long as the compiled form.
  compiled->documents = index.take_documents();
  return Schema(std::move(compiled));
}

// Refers to the copy made by compile, and is valid only while the compiled form is alive.
const json::Value& Schema::document() const { return impl_->document; }

}  // namespace kovra::json_schema
