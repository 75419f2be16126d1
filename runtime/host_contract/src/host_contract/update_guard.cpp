// Reading `updates.guard` params.

#include "kovra/runtime/host_contract/update_guard.hpp"

#include <array>
#include <optional>

#include "kovra/base/json_record.hpp"

namespace kovra::runtime::host_contract {
namespace {

// Parses a tagged object by hand: from_value finds `operation`, matches its text against a table
// of names, and calls read_policy for the policy case alone. Both work on one json::Node made from
// the params, which must outlive the member pointers taken into it. The position of a name in
// kOperations becomes the Operation value, so the table has to keep the enum's order; `release`,
// at index 2, becomes the Operation with value 2.
constexpr std::array<std::string_view, 4> kOperations = {"status", "prepare", "release", "policy"};
constexpr std::array<std::string_view, 1> kPolicyFields = {"required"};

// The policy case is read from the members beside "operation", which only it may carry.
Result<bool> read_policy(const json::Node& object, const json::Path& at) {
  const json::Node* required = nullptr;
  for (const auto& member : object.members) {
    if (member.key == "operation") continue;
    if (member.key != "required") return json::detail::unknown_field(member.key, kPolicyFields, at);
    if (required != nullptr) return json::detail::duplicate_field(member.key, at);
    required = &member.value;
  }
  // Absent differs from null: an object with only the policy operation ends here, whereas a null
  // `required` reaches the type check below and fails there.
  if (required == nullptr) return json::detail::missing_field("required", at);
  if (required->type != json::Node::Type::boolean) {
    return json::invalid_type(*required, "a boolean", at.member("required"));
  }
  return required->b;
}

}  // namespace

Result<UpdateGuard> UpdateGuard::from_value(const json::Value& params) {
  const json::Node node = json::to_node(params);
  const json::Path at;
  if (node.type != json::Node::Type::object) {
    return json::invalid_type(node, "internally tagged enum UpdateGuard", at);
  }
  const json::Node* operation = nullptr;
  for (const auto& member : node.members) {
    if (member.key == "operation") operation = &member.value;
  }
  if (operation == nullptr) return json::detail::missing_field("operation", at);
  if (operation->type != json::Node::Type::string) {
    return json::invalid_type(*operation, "variant identifier", at.member("operation"));
  }
  std::size_t index = 0;
  while (index < kOperations.size() && kOperations[index] != operation->str) ++index;
  // An index equal to the table size means that no name matched; returning here keeps the cast
  // below within the four known operations.
  if (index == kOperations.size()) return json::unknown_variant(operation->str, kOperations, at.member("operation"));
  UpdateGuard guard;
  guard.operation = static_cast<Operation>(index);
  if (guard.operation != Operation::policy) return guard;
  auto required = read_policy(node, at);
  if (!required) return std::move(required).error();
  guard.required = *required;
  return guard;
}

}  // namespace kovra::runtime::host_contract
