#pragma once
// A run's stored configuration (`run_configurations`) as text, the members some checks read alone
// without reading the whole of it, and its replacement. `run_configuration` (runs.hpp) reads it as
// a JSON object.
//
// Every operation runs on the caller's locked connection, inside whatever transaction is open.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// The stored text of the run's configuration; none when the run has none.
Result<std::optional<std::string>> run_configuration_text(sqlite::Database& db, std::string_view run_id);
// Replaces the run's configuration by `payload`, a JSON object's text.
Result<void> replace_run_configuration(sqlite::Database& db, std::string_view run_id, std::string_view payload);
// Sets the configuration's `studios` member to `studios`, a JSON array's text.
Result<void> set_run_studios(sqlite::Database& db, std::string_view run_id, std::string_view studios);

// The run's maintenance flag (its configuration's `maintenance`, true when a non-zero number or
// true); none when the run has no configuration.
Result<std::optional<bool>> run_maintenance_flag(sqlite::Database& db, std::string_view run_id);
// Whether the run is a maintenance run; a run without a configuration is not.
Result<bool> run_is_maintenance(sqlite::Database& db, std::string_view run_id);
// Whether the run's grant keeps preview processes past a completed run.
Result<bool> run_keeps_previews(sqlite::Database& db, std::string_view run_id);
// The task folder the run's grant names, when no other live run's grant names it too.
Result<std::optional<std::string>> workspace_left_idle(sqlite::Database& db, std::string_view run_id);

// The admission fingerprint stored with the run started under `client_request_id`; none when
// there is no such run or it stored none.
Result<std::optional<std::string>> admission_fingerprint_of_request(sqlite::Database& db,
                                                                    std::string_view client_request_id);
// The cloud context of the conversation's newest run; none when it has no run or the run none.
Result<std::optional<json::Value>> latest_cloud_context(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store
