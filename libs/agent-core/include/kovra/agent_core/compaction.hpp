#pragma once
// Keeps a conversation's model context within the input ceiling: cheap relief first (the latest
// checkpoint's archived images, old tool screenshots), then a model-written summary of the oldest
// history that replaces it when that really makes the context smaller. Every decision is reported
// through the adapter as an event; storage and the model are reached only through the adapter.

#include <memory>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_types/projection.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::compaction {

inline constexpr std::string_view kNoRoomForSummary =
    "Yêu cầu hiện tại và công cụ không còn đủ chỗ cho tóm tắt; tăng context window.";
inline constexpr std::string_view kNoSafeGroup =
    "Không còn nhóm lịch sử có thể thu gọn an toàn; tăng context window hoặc giảm dữ liệu đầu vào.";
inline constexpr std::string_view kNoProgress = "Checkpoint không tiến triển; giữ nguyên lịch sử.";
inline constexpr std::string_view kNotSmaller = "Tóm tắt không giảm context; giữ nguyên checkpoint trước.";

// Fits the projection to the budget's input ceiling. `force` asks for a summary round even when the
// context already fits. A failure is reported with "context.compaction.failed"; the projection
// given is then lost, so a caller that needs a fallback passes a copy.
async::Task<Result<Projection>> compact(Projection projection, std::shared_ptr<Adapter> adapter,
                                        agent_types::settings::Settings settings, budget::ContextBudget budget,
                                        async::CancellationToken cancellation, bool force,
                                        std::shared_ptr<const async::Clock> clock);

// Archives one tool screenshot of the projection (the oldest while two or more remain, else the
// newest once later work superseded it) and reports it. Answers whether one was archived.
async::Task<Result<bool>> archive_one_observation(Projection& projection, std::shared_ptr<Adapter> adapter);

}  // namespace kovra::agent_core::compaction
