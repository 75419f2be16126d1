// The skill-runtime folder beside the state database.

#include "kovra/runtime/store/skill_runtime.hpp"

#include "kovra/runtime/transport/line_reader.hpp"

namespace kovra::runtime::store {

std::optional<std::filesystem::path> skill_runtime_root(const std::filesystem::path& database) {
  if (database.empty() || !transport::is_valid_utf8(database.native())) return std::nullopt;
  return database.parent_path() / "skill-runtime";
}

}  // namespace kovra::runtime::store
