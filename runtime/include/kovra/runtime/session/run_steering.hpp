#pragma once
// Changes to a running run that it picks up itself: a new task grant queued as a control input.

#include <cstdint>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::session {

inline constexpr std::string_view kGrantChanged = "Quyền đã thay đổi; tải lại trạng thái.";

// Queues `permissions` as the run's next grant when `expected_revision` is the revision in force
// and the new one follows it, and no grant change is pending. The run's pending approvals are
// expired in the same transaction as the queued grant: either both happen or neither does, so an
// approval is never expired while the grant that expired it was never written.
Result<void> queue_grant(store::Store::Locked& store, std::string_view run_id, std::uint32_t expected_revision,
                         const protocol::Permissions& permissions);

}  // namespace kovra::runtime::session
