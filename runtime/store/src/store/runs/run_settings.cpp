// A run's stored configuration and the settings in it, read the way the engine loads a run, so
// every view that names a run's model or effort shows what the run actually runs with.

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

Result<json::Object> run_configuration(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(const auto text, run_configuration_text(db, run_id));
  if (!text) return Error::coded("not_found", "Query returned no rows");
  KOVRA_TRY(auto payload, json::parse(*text));
  if (!payload.is_object()) return Error::coded("invalid_configuration", "Run configuration is not a JSON object");
  return std::move(payload.as_object());
}

Result<agent_types::settings::Settings> settings_of(const json::Object& configuration) {
  const auto* settings = configuration.if_contains("settings");
  if (settings == nullptr) return agent_types::settings::Settings{};
  return agent_types::settings::Settings::from_value(*settings);
}

Result<agent_types::settings::Settings> run_settings(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(const auto configuration, run_configuration(db, run_id));
  return settings_of(configuration);
}

Result<agent_types::settings::Settings> recorded_run_settings(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT json_extract(payload,'$.settings') FROM run_configurations "
                                         "WHERE run_id=?1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  auto text = detail::optional_text(stmt, 0);
  if (!text) return Error::coded(sqlite::kErrorCode, "Invalid column type Null at index: 0");
  return agent_types::settings::Settings::from_json(*text);
}

}  // namespace kovra::runtime::store
