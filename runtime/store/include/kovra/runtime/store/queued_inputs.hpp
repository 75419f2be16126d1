#pragma once
// Input a run receives while it works (steering, follow-ups, reports, configuration changes):
// queued idempotently by id, asked about by kind, and handed to a receiving run at its next turn.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kInputReused = "Mã yêu cầu đã dùng cho nội dung khác.";
inline constexpr std::string_view kSubmissionHandled = "Yêu cầu đã hủy hoặc đã được xử lý.";
inline constexpr std::string_view kInputOtherConversation = "Input phải thuộc cùng hội thoại với tác vụ nhận.";

// {queued: true, id}; a repeat with the same run, kind and text answers the same and writes nothing.
Result<json::Object> queue_input(Store::Locked& store, std::string_view run_id, std::string_view id,
                                 std::string_view kind, std::string_view text,
                                 const Collaborators& collaborators = default_collaborators());
// {queued: true, id, status} of a stored input; none when there is no input with that id.
Result<std::optional<json::Object>> queued_input(Store::Locked& store, std::string_view run_id, std::string_view id,
                                                 std::string_view kind, std::string_view text);
Result<bool> has_pending_input(Store::Locked& store, std::string_view run_id, std::span<const std::string_view> kinds);
Result<bool> has_pending_input_kind(Store::Locked& store, std::string_view run_id, std::string_view kind);
// ---- rows, on the caller's locked connection inside whatever transaction is open

// A stored input; `text` is the person's text or, for the other kinds, a JSON text.
struct StoredInput {
  std::string run_id;
  std::string kind;
  std::string text;
  std::string status;
};
Result<std::optional<StoredInput>> stored_input(sqlite::Database& db, std::string_view id);
// Queues an input as `pending`, dated now.
Result<void> insert_pending_input(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                  std::string_view kind, std::string_view text);

struct PendingInput {
  std::string id;
  std::string kind;
  std::string text;
};
// The run's pending inputs of `kind`, or of any of `kinds`, in queue order.
Result<std::vector<PendingInput>> pending_inputs_of_kind(sqlite::Database& db, std::string_view run_id,
                                                         std::string_view kind);
Result<std::vector<PendingInput>> pending_inputs_of_kinds(sqlite::Database& db, std::string_view run_id,
                                                          std::span<const std::string_view> kinds);
// The kinds the run has pending inputs of, each once.
Result<std::vector<std::string>> pending_input_kinds(sqlite::Database& db, std::string_view run_id);
// The text of the run's newest pending grant change; none when none is pending.
Result<std::optional<std::string>> latest_pending_grant(sqlite::Database& db, std::string_view run_id);
Result<void> mark_input_consumed(sqlite::Database& db, std::string_view id);
// Whether the input was consumed (false for a rejected one, or no such input).
Result<bool> input_consumed(sqlite::Database& db, std::string_view id);

// Hands the pending inputs of `kind` queued on the source run to the receiving run, in queue
// order; the texts of the consumed ones. Inputs a remote check refuses are rejected and reported.
Result<std::vector<std::string>> consume_queued_inputs(Store::Locked& store, std::string_view source_run_id,
                                                       std::string_view kind, std::string_view conversation_id,
                                                       std::string_view receiving_run_id,
                                                       const Collaborators& collaborators = default_collaborators());

}  // namespace kovra::runtime::store
