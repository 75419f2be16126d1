// The remembered approval scope of an interactive batch.

#include "kovra/runtime/run_host/remembered_scope.hpp"

#include <algorithm>

#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/services/task_approvals.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace ts = tools_common::surface;
using Matcher = std::pair<ts::Target, ts::ApprovalGroup>;

// The protocol's and the step language's enumerations list the same names in the same order.
Matcher matcher_of(const store::Remembered& entry) {
  ts::Target target{static_cast<ts::TargetKind>(entry.target.kind), entry.target.id};
  return {std::move(target), static_cast<ts::ApprovalGroup>(entry.group)};
}

bool matched(const std::vector<Matcher>& approvals, const ts::Need& need) {
  if (!need.target) return false;
  return std::any_of(approvals.begin(), approvals.end(), [&need](const Matcher& m) {
    return m.first == *need.target && m.second == need.group;
  });
}

bool covers(const std::vector<Matcher>& approvals, const std::vector<ts::Need>& needs) {
  if (needs.empty() || approvals.empty()) return false;
  return std::all_of(needs.begin(), needs.end(),
                     [&approvals](const ts::Need& need) { return matched(approvals, need); });
}

std::string joined_labels(const std::vector<ts::Need>& needs) {
  std::string out;
  const std::string* previous = nullptr;
  for (const auto& need : needs) {
    if (previous != nullptr && *previous == need.label) continue;
    if (previous != nullptr) out += ", ";
    out += need.label;
    previous = &need.label;
  }
  return out;
}

}  // namespace

ts::Approved ApprovalScope::approved() const { return ts::Approved(approvals, open_groups, batch_approval); }

Result<ApprovalScope> remembered_scope(store::Store::Locked& store, store::EventFeed& feed,
                                       services::TaskApprovals& table, std::string_view conversation_id,
                                       std::string_view run_id, std::vector<ts::Need> needs) {
  KOVRA_TRY(const auto persistent, store::approvals::remembered(store));
  ApprovalScope scope;
  for (const auto& entry : persistent) scope.approvals.push_back(matcher_of(entry));
  {
    std::lock_guard guard(table.lock);
    if (const auto run = table.runs.find(std::string(run_id)); run != table.runs.end()) {
      for (const auto& entry : run->second) scope.approvals.push_back(matcher_of(entry));
    }
  }
  scope.needs = std::move(needs);
  if (covers(scope.approvals, scope.needs)) {
    KOVRA_TRY_VOID(record_activity(store, feed, conversation_id, run_id, "action", kRememberedActivityTitle,
                                   joined_labels(scope.needs)));
    scope.covered = true;
    return scope;
  }
  for (const auto& need : scope.needs) {
    if (need.target) {
      scope.approvals.emplace_back(*need.target, need.group);
    } else {
      scope.open_groups.push_back(need.group);
    }
  }
  scope.batch_approval = true;
  return scope;
}

json::Array needs_value(const std::vector<ts::Need>& needs) {
  json::Array out;
  for (const auto& need : needs) out.push_back(ts::encode_need(need));
  return out;
}

void annotate_needs(json::Object& request, const ApprovalScope& scope) {
  request["needs"] = needs_value(scope.needs);
  request["rememberable"] = std::all_of(scope.needs.begin(), scope.needs.end(),
                                        [](const ts::Need& need) { return need.target.has_value(); });
}

async::Task<Result<ApprovalScope>> batch_scope(std::shared_ptr<services::RuntimeServices> services,
                                               std::string conversation_id, std::string run_id,
                                               std::vector<ts::Need> needs) {
  auto work = [services, conversation = std::move(conversation_id), run = std::move(run_id),
               needs = std::move(needs)](store::Store::Locked& store, store::EventFeed& feed) mutable {
    return remembered_scope(store, feed, services->task_approvals, conversation, run, std::move(needs));
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(work));
}

}  // namespace kovra::runtime::run_host
