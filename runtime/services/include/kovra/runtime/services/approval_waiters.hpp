#pragma once
// The approvals a run waits on right now: one answer slot per pending approval id, which the
// person's answer (or a change of the run's task grant, or the run's end) fills once. A slot
// closed without an answer reads as a refusal.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::services {

enum class ApprovalAnswer : std::uint8_t { approved_for_task, approved_always, approved_once, rejected, superseded };

// Holds at most one answer; the waiter sees it once it is sent, or a refusal once the slot closes.
class AnswerSlot {
 public:
  // What an answer writes, run inside the answering transaction. Set before the slot is
  // registered, so the person's answer and what it settles commit together.
  using Settle = std::function<Result<void>(store::Store::Locked&, ApprovalAnswer)>;

  void settle_with(Settle settle) { settle_ = std::move(settle); }
  // Inside the answering transaction: writes what the answer settles; false when the slot has no
  // such writer (its waiter writes it).
  Result<bool> settle(store::Store::Locked& store, ApprovalAnswer answer) const;

  // Keeps the first answer (or close); later ones are dropped. `settled`: its transaction also
  // wrote what the answer settles.
  void send(ApprovalAnswer answer, bool settled = false);
  void close() { send(ApprovalAnswer::rejected); }
  // The answer sent so far, without waiting.
  std::optional<ApprovalAnswer> answer() const;
  // Whether the answer kept came with what it settles already written.
  bool settled() const;
  // The answer, or none when `cancellation` came first (it is checked first).
  async::Task<std::optional<ApprovalAnswer>> wait(async::CancellationToken cancellation) const;

 private:
  mutable std::mutex lock_;
  std::optional<ApprovalAnswer> answer_;
  bool settled_ = false;
  async::Notify ready_;
  Settle settle_;
};

class ApprovalWaiters {
 public:
  struct Entry {
    std::string run_id;
    std::shared_ptr<AnswerSlot> slot;
  };

  // An entry already under `approval_id` is dropped (its slot closed).
  void add(std::string approval_id, std::string run_id, std::shared_ptr<AnswerSlot> slot);
  std::optional<Entry> take(std::string_view approval_id);
  // Inside the answering transaction: what the waiter of `approval_id` settles with `answer`
  // (`AnswerSlot::settle`); false when none waits or its slot has no writer.
  Result<bool> settle(store::Store::Locked& store, std::string_view approval_id, ApprovalAnswer answer);
  bool contains(std::string_view approval_id);
  // Sends `answer` to every waiter of the run and forgets them.
  void release_run(std::string_view run_id, ApprovalAnswer answer);

 private:
  std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kovra::runtime::services
