// What taking an input does besides marking it consumed. The person's steering and follow-up
// messages become user messages of the conversation, in the transcript the next turn's request is
// planned from; a model change becomes the run's stored settings, and a grant change its stored
// grant, so what the run records and what later checks compare against follow what it runs with.

#include "journal_rows.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_steering.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::journal {
namespace {

using agent_core::ports::QueuedInput;

// The run's pending inputs of `kind`, each text kept as a JSON string until it is taken.
Result<std::vector<QueuedInput>> pending_of_kind(sqlite::Database& db, std::string_view run_id, std::string_view kind) {
  KOVRA_TRY(auto rows, store::pending_inputs_of_kind(db, run_id, kind));
  std::vector<QueuedInput> inputs;
  inputs.reserve(rows.size());
  for (auto& row : rows) {
    inputs.push_back({std::string(run_id), std::move(row.id), std::string(kind), json::Value(json::String(row.text))});
  }
  return inputs;
}

Result<void> apply_model(store::Store::Locked& store, std::string_view run_id, const json::Value& value) {
  KOVRA_TRY(const auto settings, agent_types::settings::Settings::from_value(value));
  KOVRA_TRY_VOID(settings.validate());
  return store::apply_settings_to_run(store, run_id, settings);
}

// A grant moves the desktop's grant one revision forward; the same revision again changes nothing.
Result<void> apply_grant(store::Store::Locked& store, std::string_view run_id, const json::Value& value) {
  KOVRA_TRY(const auto grant, agent_types::Grant::from_value(value));
  if (grant.principal != "desktop") return Error::coded("invalid_grant_principal", "Invalid grant principal");
  KOVRA_TRY(const auto in_force, store::run_permissions(store.connection(), run_id));
  const std::uint64_t current = store::revision_in_force(in_force);
  if (grant.revision == current) return ok();
  if (grant.revision != current + 1) return Error::coded("invalid_grant_transition", "Invalid grant transition");
  return store::grant_permissions(store, run_id, grant.scope);
}

}  // namespace

Result<std::vector<QueuedInput>> take_text_inputs(store::Store::Locked& store, std::string_view run_id,
                                                  std::string_view kind) {
  auto& db = store.connection();
  KOVRA_TRY(const auto conversation, run_conversation(db, run_id));
  KOVRA_TRY(auto pending, pending_of_kind(db, run_id, kind));
  if (pending.empty()) return pending;
  KOVRA_TRY_VOID(store::consume_queued_inputs(store, run_id, kind, conversation, run_id));
  // An input a remote check refused was rejected rather than taken.
  std::vector<QueuedInput> taken;
  for (auto& input : pending) {
    KOVRA_TRY(const bool took, store::input_consumed(db, input.id));
    if (took) taken.push_back(std::move(input));
  }
  return taken;
}

Result<std::vector<QueuedInput>> take_control_inputs(store::Store::Locked& store, std::string_view run_id,
                                                     std::string_view kind) {
  auto& db = store.connection();
  KOVRA_TRY(auto pending, pending_of_kind(db, run_id, kind));
  std::vector<QueuedInput> taken;
  for (auto& input : pending) {
    // A change that fails to apply stays pending; the ones before it stay applied.
    KOVRA_TRY(auto value, json::parse(input.payload.as_string()));
    if (kind == "model") KOVRA_TRY_VOID(apply_model(store, run_id, value));
    if (kind == "grant") KOVRA_TRY_VOID(apply_grant(store, run_id, value));
    KOVRA_TRY_VOID(store::mark_input_consumed(db, input.id));
    input.payload = std::move(value);
    taken.push_back(std::move(input));
  }
  return taken;
}

}  // namespace kovra::runtime::journal
