#pragma once
// The folders a Studio's core may be granted: the rule that refuses a choice exposing too much
// (the file-system root, the home folder or one of its ancestors, the runtime's own data), the view
// of an install's folders the desktop shows, and the entries handed to a starting core.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/permissions.hpp"

namespace kovra::runtime::studios {

// The account's home folder: `HOME` when set, else the password database's entry for the user.
// Without `HOME` the check would otherwise pass the home folder itself.
std::optional<std::filesystem::path> home_folder();

// The canonical path of the chosen folder, or "studio_folder_too_broad" /
// "studio_folder_unavailable". `home` is the folder `home_folder` gives (none skips that check).
Result<std::string> check_folder_choice(const std::filesystem::path& chosen, const std::filesystem::path& protected_dir,
                                        const std::optional<std::filesystem::path>& home);

// {key, purpose, access, path, name} of one folder request and its grant.
json::Value folder_view(const studio_contract::StudioFolder& request, const std::optional<std::string>& granted);

struct GrantedFolder {
  std::string key;
  std::string path;
  studio_contract::StudioFolderAccess access = studio_contract::StudioFolderAccess::read;
};

// One member per folder: {"path": the path canonicalized now ("" when that fails), "access"}.
void folder_env_entries(const std::vector<GrantedFolder>& folders, json::Object& out);

}  // namespace kovra::runtime::studios
