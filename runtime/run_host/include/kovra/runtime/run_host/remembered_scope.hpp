#pragma once
// What earlier approvals the person asked to remember (for good, or for the run's task) make of one
// interactive batch: whether they cover every step the batch needs approved, in which case it runs
// without a question and the run's activity says so, and the scope the batch runner holds each step
// to while the batch runs. A batch they do not cover is put to the person, and the scope then admits
// exactly what the person saw.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/remembered.hpp"
#include "kovra/tools_common/surface_driver.hpp"

namespace kovra::runtime::services {
struct TaskApprovals;
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kRememberedActivityTitle = "Chạy theo lượt duyệt đã nhớ";

struct ApprovalScope {
  std::vector<tools_common::surface::Need> needs;
  // Remembered for good, then for the run's task; when not covered, then one per targeted need.
  std::vector<std::pair<tools_common::surface::Target, tools_common::surface::ApprovalGroup>> approvals;
  // When not covered: the groups of the needs without a target, in step order.
  std::vector<tools_common::surface::ApprovalGroup> open_groups;
  bool batch_approval = false;
  bool covered = false;

  // The scope as the batch runner checks it.
  tools_common::surface::Approved approved() const;
};

// The scope of a batch with `needs` from the remembered approvals `persistent` and the run's task
// approvals. A covered batch writes the run's activity (labels of its needs, consecutive repeats
// once) through `store` and `feed`, so the call belongs in a transaction job.
Result<ApprovalScope> remembered_scope(store::Store::Locked& store, store::EventFeed& feed,
                                       services::TaskApprovals& table, std::string_view conversation_id,
                                       std::string_view run_id, std::vector<tools_common::surface::Need> needs);

// The same as a transaction job of the store, for a call of `run_id` in `conversation_id`.
async::Task<Result<ApprovalScope>> batch_scope(std::shared_ptr<services::RuntimeServices> services,
                                               std::string conversation_id, std::string run_id,
                                               std::vector<tools_common::surface::Need> needs);

// Sets `needs` and `rememberable` (every need names a target) on an approval request.
void annotate_needs(json::Object& request, const ApprovalScope& scope);

// The needs in their JSON form, a list in step order.
json::Array needs_value(const std::vector<tools_common::surface::Need>& needs);

}  // namespace kovra::runtime::run_host
