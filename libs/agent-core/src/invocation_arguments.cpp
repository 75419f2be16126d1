#include <memory>
#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/tool_schemas.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::agent_core::invocation {

namespace {

using json::Array;
using json::Object;
using json::Value;
using json_schema::ErrorKind;
using json_schema::ValidationError;

// The walker does not descend deeper than this into nested anyOf/oneOf variants.
constexpr int kMaxVariantDepth = 8;
constexpr std::string_view kConstraintText = "refer to advertised schema";

Value expected_constraint() {
  Object o;
  o.emplace("constraint", kConstraintText);
  return o;
}

const Value* resolve(const Value& document, std::string_view pointer) {
  boost::system::error_code ec;
  const Value* found = document.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

const Object* properties_of(const Value& variant) {
  const Object* object = variant.if_object();
  if (object == nullptr) return nullptr;
  const Value* properties = object->if_contains("properties");
  return properties != nullptr ? properties->if_object() : nullptr;
}

// The property schema of `name` in `variant` when it pins the value with `const` or `enum`.
const Object* pinned_property(const Value& variant, std::string_view name) {
  const Object* properties = properties_of(variant);
  if (properties == nullptr) return nullptr;
  const Value* property = properties->if_contains(name);
  if (property == nullptr) return nullptr;
  const Object* schema = property->if_object();
  if (schema == nullptr || (!schema->contains("const") && !schema->contains("enum"))) return nullptr;
  return schema;
}

bool pinned_in_every_variant(const Array& variants, std::string_view name) {
  for (const Value& variant : variants) {
    if (pinned_property(variant, name) == nullptr) return false;
  }
  return true;
}

// Member names of the first variant's properties that every variant pins, in that order.
std::vector<std::string> discriminator_keys(const Array& variants) {
  std::vector<std::string> keys;
  if (variants.empty()) return keys;
  const Object* first = properties_of(variants.front());
  if (first == nullptr) return keys;
  for (const auto& member : *first) {
    if (pinned_in_every_variant(variants, member.key())) keys.emplace_back(member.key());
  }
  return keys;
}

bool variant_matches(const Value& variant, const std::vector<std::string>& keys, const Object& value) {
  if (keys.empty()) return false;
  for (const std::string& key : keys) {
    const Value* member = value.if_contains(key);
    if (member == nullptr) return false;
    const Object* schema = pinned_property(variant, key);
    if (schema == nullptr) return false;
    if (const Value* constant = schema->if_contains("const"); constant != nullptr && *constant != *member) {
      return false;
    }
    if (const Value* options = schema->if_contains("enum")) {
      const Array* list = options->if_array();
      if (list == nullptr || list->empty()) return false;
      bool found = false;
      for (const Value& option : *list) found = found || option == *member;
      if (!found) return false;
    }
  }
  return true;
}

Value accepted_variants(const Value* node) {
  Array variants_out;
  if (node != nullptr && node->is_array()) {
    const Array& variants = node->get_array();
    for (const Value& variant : variants) {
      Object entry;
      if (const Object* properties = properties_of(variant)) {
        for (const auto& member : *properties) {
          if (pinned_in_every_variant(variants, member.key())) entry.emplace(member.key(), member.value());
        }
      }
      variants_out.emplace_back(std::move(entry));
    }
  }
  Object o;
  o.emplace("accepted_variants", std::move(variants_out));
  return o;
}

class Walker {
 public:
  Walker(const Value& schema, const Value& arguments, std::vector<ArgumentViolation>& out)
      : schema_(schema), arguments_(arguments), out_(out) {}

  void walk(const ValidationError& error, int depth) {
    if (depth > kMaxVariantDepth || out_.size() >= InvalidArguments::kMaxViolations) return;
    const Value* node = resolve(schema_, error.keyword_location);
    const bool variant_failure = error.kind == ErrorKind::any_of || error.kind == ErrorKind::one_of_not_valid;

    if (variant_failure && node != nullptr && node->is_array()) {
      const Value* failing = resolve(arguments_, error.instance_location);
      if (failing != nullptr && failing->is_object()) {
        const Array& variants = node->get_array();
        const auto keys = discriminator_keys(variants);
        std::size_t matches = 0;
        std::size_t matched = 0;
        for (std::size_t i = 0; i < variants.size(); ++i) {
          if (variant_matches(variants[i], keys, failing->get_object())) {
            ++matches;
            matched = i;
          }
        }
        if (matches == 1 && matched < error.branches.size()) {
          for (const ValidationError& inner : error.branches[matched]) walk(inner, depth + 1);
          return;
        }
      }
    }

    Value expected;
    if (error.kind == ErrorKind::additional_properties) {
      Array names;
      for (const std::string& name : error.unexpected) names.emplace_back(name);
      Object o;
      o.emplace("unexpected_properties", std::move(names));
      expected = std::move(o);
    } else if (variant_failure) {
      expected = accepted_variants(node);
    } else if (error.kind == ErrorKind::required) {
      Object o;
      o.emplace("required_property", error.property);
      expected = std::move(o);
    } else if (node == nullptr) {
      expected = nullptr;
    } else if (node->is_object()) {
      expected = expected_constraint();
    } else {
      expected = *node;
    }
    out_.push_back(ArgumentViolation{error.instance_location, error.keyword_location, std::move(expected)});
  }

 private:
  const Value& schema_;
  const Value& arguments_;
  std::vector<ArgumentViolation>& out_;
};

Array violations_value(const std::vector<ArgumentViolation>& violations) {
  Array list;
  for (const auto& v : violations) list.push_back(v.to_value());
  return list;
}

}  // namespace

// ---- records ----

json::Value ArgumentViolation::to_value() const {
  Object o;
  o.emplace("path", path);
  o.emplace("rule", rule);
  o.emplace("expected", expected);
  return o;
}

std::string InvalidArguments::display() const {
  Object o;
  o.emplace("code", "invalid_arguments");
  o.emplace("dispatch", false);
  o.emplace("violations", violations_value(violations));
  return "Invalid tool arguments; no action dispatched: " + json::to_string(o);
}

Error InvalidArguments::error() const {
  Object more;
  more.emplace("violations", violations_value(violations));
  return failure::make(kType, "invalid_arguments", display(), std::move(more));
}

std::optional<InvalidArguments> InvalidArguments::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  InvalidArguments out;
  const Value* list = failure::field(error, "violations");
  if (list == nullptr || !list->is_array()) return out;
  for (const Value& entry : list->get_array()) {
    const Object* o = entry.if_object();
    if (o == nullptr) continue;
    ArgumentViolation v;
    if (const Value* p = o->if_contains("path"); p != nullptr && p->is_string()) v.path = p->get_string();
    if (const Value* r = o->if_contains("rule"); r != nullptr && r->is_string()) v.rule = r->get_string();
    if (const Value* e = o->if_contains("expected")) v.expected = *e;
    out.violations.push_back(std::move(v));
  }
  return out;
}

std::string SequenceLimit::display() const {
  return "sequence_limit_exceeded: received " + std::to_string(received) + ", limit " + std::to_string(limit) +
         "; no action dispatched";
}

Error SequenceLimit::error() const {
  Object more;
  more.emplace("received", received);
  more.emplace("limit", limit);
  return failure::make(kType, "sequence_limit_exceeded", display(), std::move(more));
}

std::optional<SequenceLimit> SequenceLimit::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  SequenceLimit out;
  const auto number = [&](std::string_view name) -> std::uint64_t {
    const Value* v = failure::field(error, name);
    if (v == nullptr) return 0;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return 0;
  };
  out.received = number("received");
  out.limit = number("limit");
  return out;
}

// ---- validation ----

std::optional<SequenceLimit> validate_sequence_limit(const json::Value& schema, const json::Value& arguments) {
  const Object* root = schema.if_object();
  if (root == nullptr) return std::nullopt;
  const Value* marker = root->if_contains("x-kovra-sequence");
  if (marker == nullptr || !marker->is_bool() || !marker->get_bool()) return std::nullopt;
  const Object* args = arguments.if_object();
  if (args == nullptr) return std::nullopt;
  const Value* actions = args->if_contains("actions");
  if (actions == nullptr || !actions->is_array()) return std::nullopt;
  const Value* max_items = resolve(schema, "/properties/actions/maxItems");
  if (max_items == nullptr) return std::nullopt;
  std::uint64_t limit = 0;
  if (max_items->is_uint64()) {
    limit = max_items->get_uint64();
  } else if (max_items->is_int64() && max_items->get_int64() >= 0) {
    limit = static_cast<std::uint64_t>(max_items->get_int64());
  } else {
    return std::nullopt;
  }
  const std::uint64_t received = actions->get_array().size();
  if (received <= limit) return std::nullopt;
  return SequenceLimit{received, limit};
}

Result<void> validate_arguments(const agent_types::ToolDefinition& definition, const json::Value& arguments) {
  if (auto limit = validate_sequence_limit(definition.schema, arguments)) return limit->error();
  KOVRA_TRY(const json_schema::Schema schema, tool_schemas::compiled(definition.schema));
  const auto errors = schema.validate(arguments, InvalidArguments::kMaxViolations);
  std::vector<ArgumentViolation> violations;
  Walker walker(definition.schema, arguments, violations);
  for (std::size_t i = 0; i < errors.size() && i < InvalidArguments::kMaxViolations; ++i) {
    const std::size_t before = violations.size();
    walker.walk(errors[i], 0);
    if (violations.size() == before && violations.size() < InvalidArguments::kMaxViolations) {
      violations.push_back(ArgumentViolation{errors[i].instance_location, errors[i].keyword_location,
                                             expected_constraint()});
    }
  }
  if (violations.empty()) return ok();
  return InvalidArguments{std::move(violations)}.error();
}

ToolResult argument_rejection(const Error& error) {
  Object data;
  data.emplace("status", "rejected");
  data.emplace("outcome", "rejected");
  data.emplace("executed", false);
  data.emplace("dispatch", false);
  data.emplace("code", "invalid_arguments");
  data.emplace("reason", error.message);
  if (auto limit = SequenceLimit::from(error)) {
    data["code"] = "sequence_limit_exceeded";
    data["reason"] = limit->display();
    data.emplace("received_steps", limit->received);
    data.emplace("limit", limit->limit);
    data.emplace("dispatched_steps", std::uint64_t{0});
  } else if (auto invalid = InvalidArguments::from(error)) {
    data["reason"] = "Arguments do not match the advertised tool schema; no action was dispatched.";
    data.emplace("violations", violations_value(invalid->violations));
  }
  ToolResult result;
  result.outcome = Outcome::rejected;
  result.data = std::move(data);
  return result;
}

}  // namespace kovra::agent_core::invocation
