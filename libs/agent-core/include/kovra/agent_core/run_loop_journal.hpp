#pragma once
// A run's journal as seen by work the run may give up on (its turn loop after the grace, its tool
// cleanup after the deadline): every write first takes a pass from the run's gate, so once the run
// has closed the gate and recorded its status, nothing the abandoned work writes reaches the
// journal. Reads go through unchanged.

#include <memory>
#include <tuple>
#include <utility>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/supervise.hpp"

namespace kovra::agent_core::engine {

inline constexpr std::string_view kJournalFenced = "The run no longer accepts this work's journal writes";

namespace fence {

// The journal's own record names, as its interface spells them.
using namespace ports;  // NOLINT

// What a write answers once the gate is closed.
Error fenced();

// One write: the pass is taken first and held until the inner journal has answered. A free
// coroutine with copies of what it uses, so it never reaches back into the fence that made it.
template <class Operation, class... Arguments>
auto gated(std::shared_ptr<ports::JournalStore> inner, async::OutputGate gate, Operation operation,
           Arguments... arguments) -> decltype(((*inner).*operation)(std::move(arguments)...)) {
  auto pass = gate.enter();
  if (!pass) co_return fenced();
  auto call = ((*inner).*operation)(std::move(arguments)...);
  co_return co_await std::move(call);
}

// Forwards every operation of the journal ports to `inner`: reads as they are, writes once they hold
// a pass from the gate, which they keep until the inner journal has answered.
class FencedJournal final : public ports::JournalStore {
 private:
  // The operation on the inner journal, its arguments moved into the call.
  template <class Operation, class... Arguments>
  auto read(Operation operation, std::tuple<Arguments&...> arguments) {
    return std::apply([&](Arguments&... a) { return ((*inner_).*operation)(std::move(a)...); }, arguments);
  }
  template <class Operation, class... Arguments>
  auto write(Operation operation, std::tuple<Arguments&...> arguments) {
    return std::apply([&](Arguments&... a) { return gated(inner_, gate_, operation, std::move(a)...); }, arguments);
  }

 public:
  FencedJournal(std::shared_ptr<ports::JournalStore> inner, async::OutputGate gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  bool skills_enabled() const override { return inner_->skills_enabled(); }
  HistorySupport history_support() const override { return inner_->history_support(); }
  std::unique_ptr<InputWatch> watch_inputs(std::span<const std::string> run_ids,
                                           std::shared_ptr<const async::Clock> clock,
                                           async::Duration poll) const override {
    return inner_->watch_inputs(run_ids, std::move(clock), poll);
  }
  std::unique_ptr<InputWatch> watch_stop(const std::string& run_id, std::shared_ptr<const async::Clock> clock,
                                         async::Duration poll) const override {
    return inner_->watch_stop(run_id, std::move(clock), poll);
  }

#define KOVRA_JOURNAL_FORWARD(kind, body, answer, name, parameters, arguments)  \
  Task<Result<KOVRA_JOURNAL_ANSWER answer>> name parameters override {           \
    return kind(&JournalStore::name, std::forward_as_tuple arguments);           \
  }
#define KOVRA_CONTEXT_OP KOVRA_JOURNAL_FORWARD
#define KOVRA_STEP_OP KOVRA_JOURNAL_FORWARD
#define KOVRA_JOURNAL_OP KOVRA_JOURNAL_FORWARD
#include "kovra/agent_core/journal_operations.def"
#undef KOVRA_JOURNAL_FORWARD

 private:
  std::shared_ptr<ports::JournalStore> inner_;
  async::OutputGate gate_;
};

}  // namespace fence

using fence::FencedJournal;

}  // namespace kovra::agent_core::engine
