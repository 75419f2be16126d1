#pragma once
// Turns a conversation's journal into the input of one model call: the system text, the budget,
// the history that fits it (paged from the transcript, compacted when it grows too large), the
// person's original requests as evidence, stored images resolved, the request kept under the
// transport limit and activated skills placed. A one-slot cache kept by the caller lets the next
// turn of the same conversation read only what was appended since.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/usage.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::request_sources {
struct SourceMemory;
}

namespace kovra::agent_core::planner {

// Failures of the planner itself (cancellation answers coordinator::cancelled()).
inline constexpr std::string_view kNoRoomForHistory =
    "Yêu cầu hiện tại và công cụ không còn đủ chỗ cho lịch sử và tóm tắt.";
inline constexpr std::string_view kPageDidNotAdvance = "Context page did not advance";
inline constexpr std::string_view kToolGroupTooLarge =
    "Một nhóm tool chưa hoàn tất vượt khả năng context; lịch sử vẫn được giữ nguyên.";
inline constexpr std::string_view kStillTooLarge = "Context vẫn quá lớn sau thu gọn; lịch sử đã được lưu.";
inline constexpr std::string_view kAttachmentIntegrity = "Image attachment integrity check failed";

// The marker of a cache entry that only carries the compaction deferral.
inline constexpr std::string_view kRecoveryOnlyMarker = "recovery-only";

// Requests whose compact message list reaches this size give up leading images.
inline constexpr std::size_t kTransportImageLimit = 7'500'000;

inline constexpr std::string_view kImageRetainedText =
    "[Image retained in journal. Select a vision-capable model to inspect it.]";

struct PlannedRequest {
  std::string system;
  budget::ContextBudget budget;
  agent_types::context::Projection projection;
  std::vector<agent_types::context::Message> messages;  // what follows the system text
  usage::MeasurementBasis basis;
  std::vector<agent_types::context::Message> transcript_tail;  // appended to the transcript first
  std::vector<agent_types::ToolDefinition> loaded_tools;
  std::uint64_t rows_read = 0;
  std::uint64_t pages_read = 0;
};

// What one turn leaves for the next turn of the same run, and the run's last turn for the first
// turn of the conversation's next run.
struct ProjectionCache {
  std::optional<std::uint64_t> deferral;
  std::string conversation_id;
  std::string run_id;  // of the turn that left it
  std::string identity;
  agent_types::context::Projection projection;  // empty in a deferral-only entry
  // The run of each message of the projection ("" for the summary), while the projection is what
  // paging the transcript after the summary gives whatever the budget: no compaction, recovery or
  // archiving changed it. Only such a projection may start another run's plan.
  std::optional<std::vector<std::string>> runs;
  // The statuses of the projection's runs that can no longer change (completed, cancelled), as
  // read when it was paged: a later run need not read them again.
  std::map<std::string, std::string> settled;
  std::int64_t after_sequence = 0;
  std::string marker;
  // The originals this turn collected, for the next collection to start from.
  std::shared_ptr<const request_sources::RequestSources> sources;
  // The stored attachments this turn read and checked, by blob id.
  std::map<std::string, agent_types::ToolImage> images;
};

// The caller's slot, empty at first; borrowed by one call at a time, left empty or refilled.
using ProjectionCacheSlot = std::optional<ProjectionCache>;

// Whether a plan may start from `entry` as from the pages it would read: the entry's projection is
// the transcript as paged (another run's, or this run's under another identity).
bool adoptable(const ProjectionCache& entry);

// The runs whose states a plan of `run_id` that starts from `entry` needs: those of the entry's
// user messages that are not `run_id`'s and not settled, in message order (none when the entry is
// not adoptable).
std::vector<std::string> runs_to_state(const ProjectionCache& entry, std::string_view run_id);

// Plans one model request. `first_evidence` is the run's full evidence message with its run
// facts, `second_evidence` its change message (at most one of the two on a turn). `force` asks
// compaction to run on the final projection; `strict` also rules out its fallback. The clock times
// compaction's recovery. `cache` must outlive the returned task; it may hold the entry another run
// of the conversation left (adoptable), whose evidence is then dropped and whose earlier requests
// get their lifecycle notes as the transcript's pages would give them. `inputs`, when the caller
// read them with nothing written since, stand for the planner's own reads of the run's inputs, the
// skill context, the summary, the checkpoint, the first history marks and the states of
// runs_to_state(cache); the summary is read again only after a compaction may have written.
// `carried` is what the last collection of original requests over the conversation left
// (request_sources::collect), whose unsettled runs' states `inputs` then hold.
async::Task<Result<PlannedRequest>> build_request(
    std::optional<agent_types::context::Message> first_evidence,
    std::optional<agent_types::context::Message> second_evidence, std::shared_ptr<ports::ContextStore> journal,
    std::shared_ptr<compaction::Adapter> adapter, std::string conversation_id, std::string run_id,
    agent_types::settings::Settings settings, std::string instructions,
    std::vector<agent_types::ToolDefinition> declared_tools, std::vector<agent_types::ToolDefinition> deferred_tools,
    bool force, bool strict, async::CancellationToken cancellation, ProjectionCacheSlot& cache,
    std::shared_ptr<const async::Clock> clock, std::optional<ports::TurnInputs> inputs = std::nullopt,
    std::shared_ptr<const request_sources::SourceMemory> carried = nullptr);

}  // namespace kovra::agent_core::planner
