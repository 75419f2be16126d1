#pragma once
// The Studio service's route table: the 33 method names it answers, each with the params record it
// reads. Names are compared exactly (bytes, case-sensitive); the lookup goes by the name's length
// first (11 to 27 bytes), then byte by byte within that length's group.

#include <cstdint>
#include <span>
#include <string_view>

namespace kovra::runtime::studios {

// The params record of a method.
enum class Params : std::uint8_t {
  // desktop protocol
  empty,
  id,
  uninstall,
  restore,
  version_restore,
  developer,
  folder,
  trust,
  settings_set,
  github_resolve,
  plan_install,
  connection,
  connection_authorize,
  draft,
  // host contract
  page,
  ref,
  folder_grant,
  install,
  draft_create,
  invoke,
  context_set,
  preview_resolve,
  environment,
};

struct StudioMethod {
  std::string_view name;
  Params params;
  bool host = false;
};

inline constexpr std::string_view kUnknownOperation = "Unknown studio operation";

// The 33 rows in the route table's order.
std::span<const StudioMethod> studio_methods();

// The row of `name`, or null.
const StudioMethod* find_studio_method(std::string_view name);

// The dispatcher's family test.
inline bool is_studio_method(std::string_view name) { return find_studio_method(name) != nullptr; }

}  // namespace kovra::runtime::studios
