// Finished tool calls written to the state database: `tool_invocations`, `actions`,
// `invocation_resource_holds`, `tool_outputs`, `transcript` and the "tool.finished" event, all
// in the job's one transaction.

#include "kovra/runtime/journal/journal_tool_results.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "journal_tool_diagnostics.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/tool_outputs.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::runtime::journal {
namespace {

using agent_core::ToolResult;

using InvocationRow = store::invocations::FinishingCall;

Result<InvocationRow> invocation_row(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto row, store::invocations::finishing_call(db, id));
  if (!row) return Error::coded("not_found", "Query returned no rows");
  return std::move(*row);
}

// `document` is the stored result; a surface tool's diagnostics read the tool's own members from
// `view`, the result with its execution record fixed.
json::Object finished_payload(const InvocationRow& row, std::string_view id, const json::Object& document,
                              const ToolResult& view) {
  json::Object payload;
  payload["call_id"] = row.call_id;
  payload["tool"] = row.tool;
  payload["invocation_id"] = id;
  payload["response_id"] = row.response_id;
  const auto* status = document.if_contains("status");
  payload["status"] = status ? *status : json::Value("finished");
  payload["outcome"] = json::member_or_null(document, "outcome");
  payload["execution"] = json::member_or_null(document, "execution");
  if (has_diagnostics(row.tool)) {
    if (auto diagnostics = tool_diagnostics(result_value(view))) payload["diagnostics"] = std::move(*diagnostics);
  }
  return payload;
}

// The document's own execution record when it reads as one; otherwise the one its outcome and
// data imply for the tool.
void fix_execution(json::Object& document, agent_core::Outcome outcome, std::string_view tool) {
  if (const auto* own = document.if_contains("execution")) {
    if (agent_core::ToolExecution::from_value(*own)) return;
  }
  const auto derived = agent_core::invocation::execution(outcome, json::member_or_null(document, "data"), tool);
  document["execution"] = derived.to_value();
}

// A call refused before anything was sent: its action, if one was prepared and has no receipt
// or step evidence, is marked rejected with the document.
Result<void> reject_action(sqlite::Database& db, std::string_view id, const json::Object& document) {
  const std::string text = json::to_string(json::Value(document));
  return store::invocations::reject_unsent_action(db, id, text);
}

// The value the model is shown: the document, or when its text is longer than the run's inline
// limit, a preview that refers to the whole text kept as a tool output.
Result<json::Value> shown_output(sqlite::Database& db, const InvocationRow& row, const json::Object& document) {
  const json::Value value(document);
  const std::string text = json::to_string(value);
  if (text.size() <= inline_output_limit(db, row.run_id)) return value;
  const std::string output_id = uuid::v4();
  KOVRA_TRY_VOID(store::add_tool_output(db, output_id, row.conversation_id, row.run_id, text));
  return json::Value(agent_core::tool_output::preview(value, output_id));
}

// Returned images leave the stored result: each is kept as a tool output, and the model is shown
// a reference to it right after the result.
Result<void> keep_images(sqlite::Database& db, const InvocationRow& row,
                         const std::vector<agent_types::ToolImage>& images) {
  for (const auto& image : images) {
    const std::string output_id = uuid::v4();
    KOVRA_TRY_VOID(store::add_tool_output(db, output_id, row.conversation_id, row.run_id, image.data));
    const auto reference = image.reference(row.call_id, output_id).to_value();
    KOVRA_TRY_VOID(store::append_transcript(db, row.conversation_id, row.run_id, "observation", reference));
  }
  return ok();
}

const json::Value* stored_data(const json::Object& document) { return document.if_contains("data"); }

std::optional<std::uint64_t> unsigned_member(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return std::nullopt;
}

}  // namespace

std::uint64_t inline_output_limit(sqlite::Database& db, std::string_view run_id) {
  auto stats = store::latest_run_context_stats(db, run_id);
  if (!stats || !*stats) return kMinInlineOutput;
  auto payload = json::parse(**stats);
  if (!payload || !payload->is_object()) return kMinInlineOutput;
  const auto budget = unsigned_member(payload->as_object(), "input_budget");
  const auto fixed = unsigned_member(payload->as_object(), "fixed_tokens");
  if (!budget || !fixed) return kMinInlineOutput;
  const std::uint64_t room = *budget > *fixed ? *budget - *fixed : 0;
  return std::clamp(room / 4 * 3 + (room % 4) * 3 / 4, kMinInlineOutput, kMaxInlineOutput);
}

Result<void> record_finished_call(store::Store::Locked& store, store::EventFeed& feed, std::string_view id,
                                const ToolResult& result) {
  auto& db = store.connection();
  KOVRA_TRY(const auto row, invocation_row(db, id));
  if (row.recorded) return ok();
  ToolResult history = result;
  history.images.clear();
  json::Value stored = history.to_value();
  // An inline image in the data leaves it too, shown before the images the tool returned.
  std::vector<agent_types::ToolImage> images;
  if (auto* data = stored.as_object().if_contains("data")) {
    if (auto inline_image = tools_common::result::take_image(*data); inline_image && *inline_image) {
      images.push_back(std::move(**inline_image));
    }
  }
  images.insert(images.end(), result.images.begin(), result.images.end());
  json::Object document = std::move(stored.as_object());
  fix_execution(document, result.outcome, row.tool);
  KOVRA_TRY(const auto execution, agent_core::ToolExecution::from_value(document.at("execution")));
  if (result.outcome == agent_core::Outcome::rejected && execution.dispatch == agent_core::Dispatch::not_sent) {
    KOVRA_TRY_VOID(reject_action(db, id, document));
  }
  const json::Value settled(document);
  KOVRA_TRY_VOID(store::holds::settle_with_processes(db, id, agent_core::name(result.outcome), settled));
  KOVRA_TRY_VOID(store::holds::release_files(db, id));
  KOVRA_TRY(auto shown, shown_output(db, row, document));
  const auto message = agent_types::context::Message::result(row.call_id, std::move(shown)).to_value();
  KOVRA_TRY(const std::int64_t sequence,
            store::append_transcript(db, row.conversation_id, row.run_id, "tool_result", message));
  KOVRA_TRY_VOID(keep_images(db, row, images));
  const std::string text = json::to_string(json::Value(document));
  KOVRA_TRY_VOID(store::invocations::finalize_call(db, id, text, sequence));
  ToolResult view = std::move(history);
  view.execution = execution;
  if (auto* data = stored_data(document)) view.data = *data;
  KOVRA_TRY_VOID(feed.publish(store, "tool.finished", row.conversation_id, row.run_id,
                              json::Value(finished_payload(row, id, document, view))));
  return ok();
}

}  // namespace kovra::runtime::journal
