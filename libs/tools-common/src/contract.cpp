// The embedded tool contract: parsed once, definitions taken out with their references inlined,
// and the desktop observe check compiled once.

#include "kovra/tools_common/contract.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <kovra/embedded/kovra_tools_common.hpp>

#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::tools_common::protocol {
namespace {

// Counts array and object nesting as well as reference hops, so a definition that refers back to
// itself ends here instead of exhausting the stack. Depths 0 to 31 are processed.
constexpr int kMaxDepth = 32;

// The contract is built into the program, so a defect in it cannot be handled by a caller and ends
// the process. The length is passed to fprintf because a string_view need not end in a null byte,
// and the flush is there because abort need not flush streams.
[[noreturn]] void defective(std::string_view label) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(label.size()), label.data());
  std::fflush(stderr);
  std::abort();
}

// The value a local reference ("#" and a JSON Pointer) names, or nothing.
const json::Value* resolve(const json::Value& root, std::string_view reference) {
  if (reference.empty() || reference.front() != '#') defective("Shared schema references are local");
  std::string_view pointer = reference.substr(1);
  const json::Value* at = &root;
  // Each round takes one token off the front. "#" alone skips the loop and names the root itself.
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    std::string token;
    // For the last token end is npos, and the minimum turns that into the rest of the pointer.
    for (std::size_t i = 0; i < std::min(end, pointer.size()); ++i) {
      // "~1" stands for "/" and "~0" for "~". Decoding in one pass matters: "~01" becomes "~1" and
      // is not decoded again into "/".
      if (pointer[i] == '~' && i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += pointer[i];
      }
    }
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (at->is_object()) {
      at = at->get_object().if_contains(token);
    } else if (at->is_array()) {
      char* rest = nullptr;
      const unsigned long index = std::strtoul(token.c_str(), &rest, 10);
      // strtoul gives 0 for an empty token, so that case is tested separately; the test on rest
      // refuses trailing text such as "2x".
      if (token.empty() || *rest != '\0' || index >= at->get_array().size()) return nullptr;
      at = &at->get_array()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

json::Value inline_at(const json::Value& value, const json::Value& root, int depth) {
  if (depth >= kMaxDepth) defective("Recursive shared tool schema");
  if (value.is_array()) {
    json::Array out;
    out.reserve(value.get_array().size());
    for (const auto& e : value.get_array()) out.push_back(inline_at(e, root, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& object = value.get_object();
  const json::Value* reference = object.if_contains("$ref");
  // A `$ref` that is not a string, such as a property that happens to have that name, is copied
  // like any other member.
  if (reference != nullptr && reference->is_string()) {
    const json::Value* target = resolve(root, reference->get_string());
    if (target == nullptr) defective("Shared schema reference exists");
    // The target replaces the whole object, so members beside `$ref` are dropped. The target is
    // walked in turn, which expands references inside it.
    return inline_at(*target, root, depth + 1);
  }
  json::Object out;
  out.reserve(object.size());
  for (const auto& m : object) out.emplace(m.key(), inline_at(m.value(), root, depth + 1));
  return out;
}

}  // namespace

const json::Value& tool_contract() {
  // Parsed on the first call; the static lives until the program ends, so references into it stay
  // valid.
  static const json::Value document = [] {
    auto parsed = json::parse(embedded::kovra_tools_common::tool_contract_json);
    if (!parsed) defective("Tool contract");
    return std::move(parsed).value();
  }();
  return document;
}

json::Value inline_refs(const json::Value& value, const json::Value& root) { return inline_at(value, root, 0); }

json::Value schema_definition(std::string_view name) {
  // History schemas win over contract definitions of the same name and are returned without
  // inlining here.
  if (auto history = agent_types::history_schema(name)) return std::move(*history);
  const json::Value& document = tool_contract();
  const json::Value* definition = resolve(document, "#/$defs/" + std::string(name));
  // An unknown name yields a JSON null. Names with "/" or "~" are refused too, because the pointer
  // would read them as a path or an escape: "A/properties" would reach inside definition A.
  if (definition == nullptr || name.find('/') != std::string_view::npos || name.find('~') != std::string_view::npos) {
    return nullptr;
  }
  return inline_refs(*definition, document);
}

bool valid_desktop_observation(const json::Value& arguments) {
  static const json_schema::Schema validator = [] {
    // Compiling happens once, on first use; later calls only validate.
    auto compiled = json_schema::Schema::compile(schema_definition("DesktopObserve"));
    if (!compiled) defective("Desktop observation contract");
    return std::move(compiled).value();
  }();
  return validator.is_valid(arguments);
}

}  // namespace kovra::tools_common::protocol
