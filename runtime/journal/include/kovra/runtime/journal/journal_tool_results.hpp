#pragma once
// The recording of a finished tool call: its result document with a readable execution record,
// the call's action and resource holds settled, an inline image and an output too large for the
// model kept aside, the transcript rows the model's context is rebuilt from, the call finalized
// and "tool.finished" published. Runs inside the caller's transaction.

#include <cstdint>
#include <string_view>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::journal {

inline constexpr std::uint64_t kMinInlineOutput = 12000;
inline constexpr std::uint64_t kMaxInlineOutput = 48000;

// How many bytes of a result the model is shown inline in the run: three quarters of the room
// its latest context figures left beside the fixed part of the request, kept between the two
// bounds; the lower bound without figures. Never fails.
std::uint64_t inline_output_limit(sqlite::Database& db, std::string_view run_id);

// Records the call's result once; nothing for a call already recorded, an error for an unknown
// call.
Result<void> record_finished_call(store::Store::Locked& store, store::EventFeed& feed, std::string_view invocation_id,
                                const agent_core::ToolResult& result);

}  // namespace kovra::runtime::journal
