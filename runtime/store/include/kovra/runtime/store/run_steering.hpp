#pragma once
// Changes to a running run that it picks up itself: a new task grant or new model settings queued
// as control inputs, and the model settings of a run parked for the runtime changed in place.

#include <cstdint>
#include <string_view>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kGrantChanged = "Quyền đã thay đổi; tải lại trạng thái.";

// Queues `permissions` as the run's next grant when `expected_revision` is the revision in force
// and the new one follows it, no grant change is pending, the grant is valid and every remote
// command behind the run allows its effective form. The run's pending approvals are
// expired in the same transaction as the queued grant: either both happen or neither does, so an
// approval is never expired while the grant that expired it was never written.
Result<void> queue_grant(store::Store::Locked& store, std::string_view run_id, std::uint32_t expected_revision,
                         const protocol::Permissions& permissions);

// The revision of the grant in force (its `revision` member); 0 when it has none or it is not a
// count.
std::uint64_t revision_in_force(const json::Value& permissions);

inline constexpr std::string_view kModelSwitchTitle = "Đã yêu cầu đổi model";
inline constexpr std::string_view kModelSwitchDetail = "Áp dụng sau khi các công cụ của vòng hiện tại hoàn tất.";

// Queues `settings` as a control input of kind "model" under a fresh id; the run switches to them
// once the tools of its current turn have finished.
Result<void> queue_model(store::Store::Locked& store, std::string_view run_id,
                         const agent_types::settings::Settings& settings);

// Makes `settings` the run's stored model settings and the global ones, in one transaction (the
// caller's when one is open).
Result<void> apply_settings_to_run(store::Store::Locked& store, std::string_view run_id,
                                   const agent_types::settings::Settings& settings);

}  // namespace kovra::runtime::store
