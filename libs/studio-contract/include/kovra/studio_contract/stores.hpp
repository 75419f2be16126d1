#pragma once
// A Studio's own data stores: one SQLite file only the core writes, or a folder of files. A SQLite
// store may name the package folder of its numbered migrations.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

enum class StudioStoreKind : std::uint8_t { sqlite, folder };

std::string_view store_kind_name(StudioStoreKind kind);

struct StudioStore {
  std::string key;
  StudioStoreKind kind = StudioStoreKind::sqlite;
  std::optional<std::string> migrations;  // package folder of the `.sql` migrations

  static Result<StudioStore> from_value(const json::Value& value);
  static Result<StudioStore> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioStore
  bool operator==(const StudioStore&) const = default;
};

// Definition StudioStoreKind.
json::Value store_kind_schema();

}  // namespace kovra::studio_contract
