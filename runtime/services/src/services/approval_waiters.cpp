// Answer slots of pending approvals.

#include "kovra/runtime/services/approval_waiters.hpp"

namespace kovra::runtime::services {

// Carries the answer to an approval from whoever gives it to the task waiting on it. A slot holds
// at most one answer, which wakes the waiter; the table finds slots by approval id and drops them
// when taken or when their run is released. Settling runs the slot's own store work, if it has
// any, with the caller's hold on the store.
Result<bool> AnswerSlot::settle(store::Store::Locked& store, ApprovalAnswer answer) const {
  if (!settle_) return false;
  KOVRA_TRY_VOID(settle_(store, answer));
  return true;
}

void AnswerSlot::send(ApprovalAnswer answer, bool settled) {
  {
    std::lock_guard held(lock_);
    // The first answer wins: a later one changes neither the answer nor the settled flag.
    if (answer_) return;
    answer_ = answer;
    settled_ = settled;
  }
  ready_.notify();
}

bool AnswerSlot::settled() const {
  std::lock_guard held(lock_);
  return settled_;
}

std::optional<ApprovalAnswer> AnswerSlot::answer() const {
  std::lock_guard held(lock_);
  return answer_;
}

async::Task<std::optional<ApprovalAnswer>> AnswerSlot::wait(async::CancellationToken cancellation) const {
  for (;;) {
    // Looked at before the answer, so a cancelled wait returns nothing even when an answer is
    // there.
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
  // An id added again replaces its entry; the earlier slot is closed outside the lock.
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
  // The entries are already gone from the table, and its lock is free while each slot takes its
  // own.
  for (const auto& slot : released) slot->send(answer);
}

Result<bool> ApprovalWaiters::settle(store::Store::Locked& store, std::string_view approval_id, ApprovalAnswer answer) {
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard held(lock_);
    const auto found = entries_.find(approval_id);
    if (found == entries_.end()) return false;
    // The shared pointer keeps the slot alive if its entry is taken while the store work runs
    // without the lock.
    slot = found->second.slot;
  }
  return slot->settle(store, answer);
}

}  // namespace kovra::runtime::services
