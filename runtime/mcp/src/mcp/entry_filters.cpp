// Selection of listed records by id, and of granted folders by name.

#include "kovra/runtime/mcp/entry_filters.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kovra::runtime::mcp {

bool entry_id_in(std::span<const std::string> ids, const json::Value& entry) {
  const auto* fields = entry.if_object();
  const auto* id = fields != nullptr ? fields->if_contains("id") : nullptr;
  // An entry that is no object, or whose id is missing or not text, matches nothing.
  if (id == nullptr || !id->is_string()) return false;
  const std::string_view text = id->as_string();
  return std::find(ids.begin(), ids.end(), text) != ids.end();
}

std::optional<FolderGrant> granted_folder(std::span<const FolderBinding> bindings, const DeclaredFolder& declared) {
  // The first binding of that name decides, even if a later one has a usable path.
  const auto found = std::find_if(bindings.begin(), bindings.end(),
                                  [&](const FolderBinding& binding) { return binding.name == declared.name; });
  if (found == bindings.end()) return std::nullopt;
  std::error_code ec;
  // A path that is gone, is a file or cannot be examined gives no grant; the error code overload
  // keeps these cases from throwing.
  if (!std::filesystem::is_directory(std::filesystem::path(found->path), ec) || ec) return std::nullopt;
  return FolderGrant{declared.name, found->path, declared.flag};
}

}  // namespace kovra::runtime::mcp
