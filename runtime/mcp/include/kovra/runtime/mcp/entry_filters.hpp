#pragma once
// Selection of listed records by the ids a request names: which catalog entries belong to the
// connections the app chose; and which of a Studio's declared folders the person has granted, as
// a starting core receives them.

#include <optional>
#include <span>
#include <string>

#include "kovra/base/json.hpp"

namespace kovra::runtime::mcp {

// Whether `entry` is an object whose `id` is a text equal, byte for byte, to one of `ids`. An id
// of another type never matches, not even a number whose digits are listed.
bool entry_id_in(std::span<const std::string> ids, const json::Value& entry);

// A folder the person gave under a name.
struct FolderBinding {
  std::string name;
  std::string path;
};

// A folder a manifest declares; `flag` rides along into the grant unchanged.
struct DeclaredFolder {
  std::string name;
  bool flag = false;
};

struct FolderGrant {
  std::string name;
  std::string path;
  bool flag = false;
};

// The first binding of the declared name whose path is a directory now (links followed); nothing
// when there is none, so a folder deleted since it was granted is simply left out.
std::optional<FolderGrant> granted_folder(std::span<const FolderBinding> bindings, const DeclaredFolder& declared);

}  // namespace kovra::runtime::mcp
