#pragma once
// The conversation submissions: their receipts, the submission behind an attempt, whether an id is
// a remote command, the change event of a submission, and the operations that create submissions
// and move them between statuses (`submission_changes.cpp`). Every operation runs on the caller's
// locked connection; a changing one is one transaction with its change event, whose line the
// caller writes after the commit from `latest_change`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/protocol/submission_params.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/submission_status.hpp"

namespace kovra::runtime::store::submissions {

struct Receipt {
  std::string submission_id;
  std::string conversation_id;
  std::string message_id;
  std::int64_t sequence = 0;
  std::string status;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  std::int64_t revision = 0;

  // {submission_id, conversation_id, message_id, sequence, status, run_id, error, revision}
  json::Object to_value() const;
};

// The receipt of the submission with that id; none when there is no row.
Result<std::optional<Receipt>> receipt(sqlite::Database& db, std::string_view id);
// The submission named by the attempt with that id, else the submission whose own id it is.
Result<std::optional<Receipt>> submission_of_attempt(sqlite::Database& db, std::string_view id);
// Whether a remote command with that id was received.
Result<bool> is_remote(sqlite::Database& db, std::string_view id);
// Appends `conversation.submission.changed` ({receipt, message}, the receipt's revision being the
// event's own sequence) and stores that sequence as the submission's revision. Fails with
// `submission_not_found` when there is no row.
Result<json::Object> publish_change(sqlite::Database& db, std::string_view id);

// Refusals that carry a sentence rather than a code.
inline constexpr std::string_view kSubmissionIdInvalid = "Mã yêu cầu không hợp lệ.";
inline constexpr std::string_view kPromptInvalid = "Yêu cầu phải có nội dung và tối đa 30.000 ký tự.";
inline constexpr std::string_view kSubmissionReused = "Mã yêu cầu đã dùng cho nội dung khác.";
inline constexpr std::string_view kStopRunFirst = "Dừng tác vụ đang chạy trước khi hủy yêu cầu.";
inline constexpr std::string_view kAttemptIdInvalid = "Mã lần thử không hợp lệ.";
inline constexpr std::string_view kRetryInProgress = "Đối chiếu yêu cầu đang xử lý trước khi thử lại.";

// The run a new submission is aimed at.
struct Target {
  std::string run_id;
  std::string conversation_id;
};

// What the starter of a submission works from.
struct Claim {
  Receipt receipt;
  // The newest retry attempt, or the submission's own id before the first retry.
  std::string attempt_id;
  json::Value request;
  json::Value binding;
};

// The newest `conversation.submission.changed` event of the submission as an event record
// (protocol_version, sequence, id, conversation_id, run_id, kind, data). Fails when there is none.
Result<json::Object> latest_change(sqlite::Database& db, std::string_view id);
// The binding stored for the conversation; none without a row.
Result<std::optional<json::Value>> binding(sqlite::Database& db, std::string_view conversation_id);
// The run with that id while it waits for the runtime.
Result<std::optional<Target>> waiting_run(sqlite::Database& db, std::string_view run_id);

// The attachments a submission's permissions name: its `attachments` list read loosely (not a
// list, or any element not an object of text `path`, `name` and `kind`: none), keeping in order
// those with an absolute path free of NUL, a name, and the kind "file" or "directory"; at most 20.
std::vector<Attachment> attachments(const json::Value& permissions);

// Records a submission (`received`, or `blocked` when its target is wrong or gone) with its user
// message. `raw` is the params as received, which the fingerprint and the stored request keep;
// `params` is its decoded form. A repeat with the same fingerprint answers the existing receipt.
Result<Receipt> submit(sqlite::Database& db, const json::Value& raw, const protocol::ConversationSubmitParams& params,
                       const json::Value& offered_binding, const std::optional<Target>& target);
// Aims a submission still `received` at a run that is already going, in its stored request, so
// the claim below hands it to that run; a submission in any other status is left as it is.
Result<void> aim_at_run(sqlite::Database& db, std::string_view id, std::string_view run_id);
// Takes the run a submission still `received` was once aimed at out of its stored request, once
// that run is gone: a retry then asks for a run of its own instead of feeding one that ended.
Result<void> forget_run(sqlite::Database& db, std::string_view id);
// `received` -> `preparing`; anything else is `submission_settled`.
Result<Claim> prepare(sqlite::Database& db, std::string_view id);
// `received` or `preparing` -> `blocked` with `reason`; other statuses are left as they are, but a
// change is still published.
Result<Receipt> block(sqlite::Database& db, std::string_view id, std::string_view reason);
// -> `cancelled`, refused while the submission's run has it (`queued`, `running`).
Result<Receipt> cancel(sqlite::Database& db, std::string_view id);
// A settled submission back to `received` under a new attempt id.
Result<Receipt> retry(sqlite::Database& db, std::string_view id, std::string_view attempt_id);

}  // namespace kovra::runtime::store::submissions
