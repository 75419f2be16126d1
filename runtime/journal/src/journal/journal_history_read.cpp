// Recall reads over the state database: an action reference from the run journal's `actions`,
// every other selector through the history library.

#include "journal_history_read.hpp"

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/agent_history/history_read.hpp"
#include "kovra/runtime/store/recall_rows.hpp"

namespace kovra::runtime::journal::history {
namespace {

namespace core = agent_core;

Result<json::Value> read_action(sqlite::Database& db, std::string_view conversation_id, std::string_view action) {
  KOVRA_TRY(const auto row, store::recall::conversation_action(db, conversation_id, action));
  // An action not found for this conversation is answered with a refusal value inside a successful
  // Result, not with an Error.
  if (!row) {
    return core::history_tools::fresh_source_refusal(agent_history::query::kSourceUnavailable);
  }
  json::Object out;
  out["action_id"] = action;
  out["status"] = row->status;
  // A missing result is reported as an explicit null beside the status; a stored one that does not
  // parse fails the whole read.
  if (!row->result) {
    out["result"] = nullptr;
  } else {
    KOVRA_TRY(out["result"], json::parse(*row->result));
  }
  out["content_trust"] = core::tool_output::kContentTrust;
  return json::Value(std::move(out));
}

}  // namespace

Result<json::Value> read_source(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments) {
  const auto* action = arguments.is_object() ? arguments.as_object().if_contains("action_ref") : nullptr;
  // Only a string `action_ref` selects an action. With {"action_ref": 7}, or arguments that are
  // not an object, the history library receives the arguments unchanged.
  if (action == nullptr || !action->is_string()) {
    return agent_history::query::read(db, agent_history::IndexLayout::desktop, conversation_id, arguments);
  }
  // Arguments are checked against the tool's definition before the database is touched. `action`
  // points into `arguments`, which must stay alive and unchanged until the read below.
  KOVRA_TRY_VOID(core::invocation::validate_arguments(core::history_tools::definition(false, true, true), arguments));
  return read_action(db, conversation_id, action->as_string());
}

}  // namespace kovra::runtime::journal::history
