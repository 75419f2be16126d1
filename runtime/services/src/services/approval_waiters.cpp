// Answer slots of pending approvals.

#include "kovra/runtime/services/approval_waiters.hpp"

namespace kovra::runtime::services {

void AnswerSlot::send(ApprovalAnswer answer) {
  {
    std::lock_guard held(lock_);
    if (answer_) return;
    answer_ = answer;
  }
  ready_.notify();
}

std::optional<ApprovalAnswer> AnswerSlot::answer() const {
  std::lock_guard held(lock_);
  return answer_;
}

async::Task<std::optional<ApprovalAnswer>> AnswerSlot::wait(async::CancellationToken cancellation) const {
  for (;;) {
    if (cancellation.is_cancelled()) co_return std::nullopt;
    {
      std::lock_guard held(lock_);
      if (answer_) co_return answer_;
    }
    // The notifier keeps a permit sent before this wait, so an answer between the look and the
    // wait is never lost.
    if (!co_await ready_.wait(cancellation)) co_return std::nullopt;
  }
}

void ApprovalWaiters::add(std::string approval_id, std::string run_id, std::shared_ptr<AnswerSlot> slot) {
  std::shared_ptr<AnswerSlot> dropped;
  {
    std::lock_guard held(lock_);
    auto& entry = entries_[std::move(approval_id)];
    dropped = std::move(entry.slot);
    entry = Entry{std::move(run_id), std::move(slot)};
  }
  if (dropped) dropped->close();
}

std::optional<ApprovalWaiters::Entry> ApprovalWaiters::take(std::string_view approval_id) {
  std::lock_guard held(lock_);
  const auto it = entries_.find(approval_id);
  if (it == entries_.end()) return std::nullopt;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

bool ApprovalWaiters::contains(std::string_view approval_id) {
  std::lock_guard held(lock_);
  return entries_.find(approval_id) != entries_.end();
}

void ApprovalWaiters::release_run(std::string_view run_id, ApprovalAnswer answer) {
  std::vector<std::shared_ptr<AnswerSlot>> released;
  {
    std::lock_guard held(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.run_id != run_id) {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second.slot));
      it = entries_.erase(it);
    }
  }
  for (const auto& slot : released) slot->send(answer);
}

}  // namespace kovra::runtime::services
