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
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kInputReused = "Mã yêu cầu đã dùng cho nội dung khác.";
inline constexpr std::string_view kSubmissionHandled = "Yêu cầu đã hủy hoặc đã được xử lý.";
inline constexpr std::string_view kInputOtherConversation = "Input phải thuộc cùng hội thoại với tác vụ nhận.";

// {queued: true, id}; a repeat with the same run, kind and text answers the same and writes nothing.
Result<json::Object> queue_input(Store::Locked& store, std::string_view run_id, std::string_view id, std::string_view kind,
                                 std::string_view text, const Collaborators& collaborators = default_collaborators());
// {queued: true, id, status} of a stored input; none when there is no input with that id.
Result<std::optional<json::Object>> queued_input(Store::Locked& store, std::string_view run_id, std::string_view id,
                                                 std::string_view kind, std::string_view text);
Result<bool> has_pending_input(Store::Locked& store, std::string_view run_id, std::span<const std::string_view> kinds);
Result<bool> has_pending_input_kind(Store::Locked& store, std::string_view run_id, std::string_view kind);
// Hands the pending inputs of `kind` queued on the source run to the receiving run, in queue
// order; the texts of the consumed ones. Inputs a remote check refuses are rejected and reported.
Result<std::vector<std::string>> consume_queued_inputs(Store::Locked& store, std::string_view source_run_id,
                                                       std::string_view kind, std::string_view conversation_id,
                                                       std::string_view receiving_run_id,
                                                       const Collaborators& collaborators = default_collaborators());

}  // namespace kovra::runtime::store
