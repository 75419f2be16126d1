#include "kovra/runtime/protocol/schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <kovra/embedded/kovra_runtime_protocol.hpp>

namespace kovra::runtime::protocol {

namespace {

constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kSchemaError = "protocol_schema";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One method's branch, compiled on the first request that names the method.
struct Branch {
  std::string record;
  std::size_t position = 0;  // in the document's `oneOf`
  std::once_flag once;
  std::optional<json_schema::Schema> schema;
};

[[noreturn]] void stop(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Names of the `$defs` entries a value refers to; false when a reference points elsewhere in
// the document, so that pruning cannot be trusted.
bool collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref" && member.value().is_string()) {
        std::string_view target = member.value().get_string();
        if (!target.starts_with(kDefsPrefix)) return false;
        target.remove_prefix(kDefsPrefix.size());
        out.emplace_back(target.substr(0, target.find('/')));
      } else if (!collect_refs(member.value(), out)) {
        return false;
      }
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a)
      if (!collect_refs(item, out)) return false;
  }
  return true;
}

// The `$defs` that a branch reaches, in document order; all of them when a reference leaves
// `$defs`.
json::Object reachable_defs(const json::Object& defs, const json::Value& branch) {
  std::vector<std::string> pending;
  if (!collect_refs(branch, pending)) return defs;
  std::set<std::string, std::less<>> seen;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(name).second) continue;
    const auto* def = defs.if_contains(name);
    if (def != nullptr && !collect_refs(*def, pending)) return defs;
  }
  json::Object out;
  for (const auto& member : defs)
    if (seen.contains(std::string_view(member.key()))) out.emplace(member.key(), member.value());
  return out;
}

// The document with `oneOf` holding only the given branch and `$defs` only what it reaches. A
// request naming the branch's method fails every other branch on its `const`, so this document
// and the whole one give the same answer for it.
json::Value branch_document(const json::Object& root, const json::Value& branch) {
  json::Object out;
  for (const auto& member : root) {
    if (member.key() == "oneOf") {
      out.emplace("oneOf", json::Array{branch});
    } else if (member.key() == "$defs" && member.value().is_object()) {
      out.emplace("$defs", reachable_defs(member.value().get_object(), branch));
    } else {
      out.emplace(member.key(), member.value());
    }
  }
  return out;
}

// The method a branch names in `properties.method.const` and the record of its `params` `$ref`.
Result<std::pair<std::string, std::string>> branch_names(const json::Value& branch) {
  const auto* props = branch.is_object() ? branch.get_object().if_contains("properties") : nullptr;
  if (props == nullptr || !props->is_object()) return Error::coded(kSchemaError, "a branch has no properties");
  const auto* method = props->get_object().if_contains("method");
  const auto* params = props->get_object().if_contains("params");
  const json::Value* name =
      method != nullptr && method->is_object() ? method->get_object().if_contains("const") : nullptr;
  const json::Value* target =
      params != nullptr && params->is_object() ? params->get_object().if_contains("$ref") : nullptr;
  if (name == nullptr || !name->is_string()) return Error::coded(kSchemaError, "a branch names no method");
  if (target == nullptr || !target->is_string()) return Error::coded(kSchemaError, "a branch has no params reference");
  std::string_view ref = target->get_string();
  if (!ref.starts_with(kDefsPrefix)) return Error::coded(kSchemaError, "a params reference leaves $defs");
  return std::pair{std::string(name->get_string()), std::string(ref.substr(kDefsPrefix.size()))};
}

}  // namespace

// The document is kept as its text, not as a tree: the tree of the desktop protocol is most of a
// megabyte, and a process needs it only while it compiles a method's branch (once per method) or
// the whole document (rarely). Each compile parses the text anew; `document()` parses it once and
// keeps the tree for the callers that read it.
struct ProtocolValidator::Impl {
  std::string owned;      // the compact text of a document built from a value
  std::string_view text;  // the document's text: `owned`, or a text that outlives the validator
  std::once_flag tree_once;
  std::optional<json::Value> tree;
  // The whole document compiled, for requests no branch can be picked for; rare, so compiled on
  // first need rather than with the branch index.
  std::once_flag full_once;
  std::optional<json_schema::Schema> full;
  std::vector<std::string> methods;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;
  std::deque<Branch> branches;  // by method index; a deque because once_flag cannot move

  // The text parsed again; it parsed when the validator was built.
  json::Value parsed() const {
    auto value = json::parse(text);
    if (!value) stop("Protocol JSON", value.error().message);
    return std::move(value).value();
  }

  const json::Value& kept_tree() {
    std::call_once(tree_once, [&] { tree = parsed(); });
    return *tree;
  }

  const json_schema::Schema& branch_schema(std::size_t i) {
    Branch& b = branches[i];
    std::call_once(b.once, [&] {
      const json::Value document = parsed();
      const auto& root = document.get_object();
      auto compiled = json_schema::Schema::compile(branch_document(root, root.at("oneOf").get_array()[b.position]));
      if (!compiled) stop("Protocol schema", compiled.error().message);
      b.schema = std::move(compiled).value();
    });
    return *b.schema;
  }

  const json_schema::Schema& full_schema() {
    std::call_once(full_once, [&] {
      auto compiled = json_schema::Schema::compile(parsed());
      if (!compiled) stop("Protocol schema", compiled.error().message);
      full = std::move(compiled).value();
    });
    return *full;
  }
};

namespace {

// Enough errors of one record to find a member it does not admit beside the ones it misses.
constexpr std::size_t kRefusalErrors = 8;

// An alternative of one branch (the method's branch of `oneOf`) is followed into that branch; among
// several, the alternatives themselves are the rule that failed.
Refusal refusal_of(const std::vector<json_schema::ValidationError>& errors) {
  const auto pick = [](const std::vector<json_schema::ValidationError>& among) {
    for (const auto& e : among) {
      if (e.kind == json_schema::ErrorKind::additional_properties ||
          e.kind == json_schema::ErrorKind::unevaluated_properties) {
        return &e;
      }
    }
    return &among.front();
  };
  const json_schema::ValidationError* error = pick(errors);
  while ((error->kind == json_schema::ErrorKind::one_of_not_valid || error->kind == json_schema::ErrorKind::any_of) &&
         error->branches.size() == 1 && !error->branches.front().empty()) {
    error = pick(error->branches.front());
  }
  Refusal out{error->instance_location, error->schema_location, error->property};
  if (!error->unexpected.empty()) out.member = error->unexpected.front();
  return out;
}

}  // namespace

std::optional<Refusal> refusal(const json_schema::Schema& schema, const json::Value& request) {
  auto errors = schema.validate(request, kRefusalErrors);
  if (errors.empty()) return std::nullopt;
  return refusal_of(errors);
}

namespace {

// Indexes the document's branches by method and compiles it whole when asked.
Result<void> index_branches(ProtocolValidator::Impl& impl, const json::Value& document, WholeDocument whole) {
  if (!document.is_object()) return Error::coded(kSchemaError, "the document is not an object");
  if (whole == WholeDocument::compile_now) {
    auto compiled = json_schema::Schema::compile(document);
    if (!compiled) return Error::coded(kSchemaError, compiled.error().message);
    std::call_once(impl.full_once, [&] { impl.full = std::move(compiled).value(); });
  }
  const auto* one_of = document.get_object().if_contains("oneOf");
  if (one_of == nullptr || !one_of->is_array()) return Error::coded(kSchemaError, "the document has no oneOf");
  const auto& branches = one_of->get_array();
  for (std::size_t i = 0; i < branches.size(); ++i) {
    KOVRA_TRY(auto names, branch_names(branches[i]));
    if (impl.index.contains(names.first)) return Error::coded(kSchemaError, "two branches name " + names.first);
    impl.index.emplace(names.first, impl.methods.size());
    impl.methods.push_back(names.first);
    auto& b = impl.branches.emplace_back();
    b.record = std::move(names.second);
    b.position = i;
  }
  return ok();
}

}  // namespace

Result<ProtocolValidator> ProtocolValidator::build(json::Value document, WholeDocument whole) {
  auto impl = std::make_shared<Impl>();
  KOVRA_TRY_VOID(index_branches(*impl, document, whole));
  impl->owned = json::to_string(document);
  impl->text = impl->owned;
  return ProtocolValidator(std::move(impl));
}

Result<ProtocolValidator> ProtocolValidator::build_from_text(std::string_view text, WholeDocument whole) {
  auto document = json::parse(text);
  if (!document) return Error::coded(kSchemaError, document.error().message);
  auto impl = std::make_shared<Impl>();
  KOVRA_TRY_VOID(index_branches(*impl, *document, whole));
  impl->text = text;
  return ProtocolValidator(std::move(impl));
}

bool ProtocolValidator::accepts(const json::Value& request) const {
  const auto* object = request.if_object();
  const auto* method = object != nullptr ? object->if_contains("method") : nullptr;
  if (method == nullptr || !method->is_string()) return impl_->full_schema().is_valid(request);
  auto it = impl_->index.find(std::string_view(method->get_string()));
  if (it == impl_->index.end()) return false;  // in no branch, so no branch holds
  return impl_->branch_schema(it->second).is_valid(request);
}

std::optional<Refusal> ProtocolValidator::refusal(const json::Value& request) const {
  const auto* object = request.if_object();
  const auto* method = object != nullptr ? object->if_contains("method") : nullptr;
  if (method == nullptr || !method->is_string()) return protocol::refusal(impl_->full_schema(), request);
  auto it = impl_->index.find(std::string_view(method->get_string()));
  // A name in no branch fails the `method` enum; the whole document is not compiled to say so.
  if (it == impl_->index.end()) return Refusal{"/method", "/properties/method/enum", {}};
  return protocol::refusal(impl_->branch_schema(it->second), request);
}

void ProtocolValidator::prepare(std::string_view method) const {
  auto it = impl_->index.find(method);
  if (it != impl_->index.end()) (void)impl_->branch_schema(it->second);
}

std::span<const std::string> ProtocolValidator::methods() const { return impl_->methods; }

std::string_view ProtocolValidator::params_record(std::string_view method) const {
  auto it = impl_->index.find(method);
  return it == impl_->index.end() ? std::string_view() : std::string_view(impl_->branches[it->second].record);
}

const json::Value& ProtocolValidator::document() const { return impl_->kept_tree(); }

const json_schema::Schema& ProtocolValidator::compiled() const { return impl_->full_schema(); }

std::string_view schema_text() { return embedded::kovra_runtime_protocol::protocol_json; }

namespace {
std::once_flag validator_once;
std::optional<ProtocolValidator> process_validator;
}  // namespace

const ProtocolValidator& validator() {
  std::call_once(validator_once, [] {
    // The compiled-in document is compiled whole by the tests; a request task pays only for the
    // branch of its own method.
    auto built = ProtocolValidator::build_from_text(schema_text(), WholeDocument::compile_on_first_use);
    if (!built) stop("Protocol schema", built.error().message);
    process_validator = std::move(built).value();
  });
  return *process_validator;
}

}  // namespace kovra::runtime::protocol
