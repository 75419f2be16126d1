#pragma once
// What a Studio asks the person for beyond its package and stores: in contract 1, folders of the
// person's own files that its core may read, or read and write. Declaring grants nothing.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/localized_text.hpp"

namespace kovra::studio_contract {

enum class StudioFolderAccess : std::uint8_t { read, read_write };

std::string_view folder_access_name(StudioFolderAccess access);

struct StudioFolder {
  std::string key;
  LocalizedText purpose;  // long form
  StudioFolderAccess access = StudioFolderAccess::read;

  static Result<StudioFolder> from_value(const json::Value& value);
  static Result<StudioFolder> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioFolder
  bool operator==(const StudioFolder&) const = default;
};

struct StudioPermissions {
  std::vector<StudioFolder> folders;  // declared order

  // True when nothing is asked for; the manifest then leaves the member out.
  bool empty() const { return folders.empty(); }

  static Result<StudioPermissions> from_value(const json::Value& value);
  static Result<StudioPermissions> from_json_text(std::string_view text);
  void write_json(std::string& out) const;  // `{}` when empty
  static json::Value json_schema();         // definition StudioPermissions
  bool operator==(const StudioPermissions&) const = default;
};

// Definition StudioFolderAccess.
json::Value folder_access_schema();

}  // namespace kovra::studio_contract
