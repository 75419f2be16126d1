#pragma once
// Start-up recovery: what a process that is gone left active (runs, streams, approvals, actions,
// submissions, live processes) is brought to a settled state in one transaction before any
// request is served, and old evidence past its retention is trimmed. Afterwards the interrupted
// runs that wait for the person's confirmation can be listed.

#include <cstdint>
#include <functional>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kSubmissionInterrupted =
    "Ứng dụng đã dừng trước khi hoàn tất. Gửi lại khi bạn sẵn sàng.";
inline constexpr std::string_view kScreenshotExpired = "[Screenshot expired under retention policy.]";
// What an entry's text holds when it may hold an inline image: the image part's tag as a JSON
// string, whichever form the part is written in. The partial index of such entries
// (`transcript_images`) has this condition, and the expiry's query with it reads that index.
inline constexpr std::string_view kInlineImageProbe = "instr(payload,'\"image\"')>0";

struct RecoveryOptions {
  Collaborators collaborators = default_collaborators();
  // Reconciles the tool invocations that have no result, after the commit.
  std::function<Result<void>(Store::Locked&)> reconcile_invocations;
  // Receives a record for each stored row recovery could not read and left behind settled.
  SkipLog log = stderr_log();
};

// The number of runs that were still active.
Result<std::int64_t> recover_at_startup(Store::Locked& store, const RecoveryOptions& options = {});
// Interrupted runs waiting for confirmation, newest first: {id, conversation_id, title, updated_at, recovery}.
Result<json::Array> recoverable_runs(Store::Locked& store);

}  // namespace kovra::runtime::store
