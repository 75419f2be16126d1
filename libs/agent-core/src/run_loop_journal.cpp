// The fenced journal's refusal, and an agent over another journal.

#include "kovra/agent_core/run_loop_journal.hpp"

#include "kovra/agent_core/engine.hpp"

namespace kovra::agent_core::engine {

Agent Agent::with_journal(std::shared_ptr<ports::JournalStore> journal) const {
  Agent copy = *this;
  copy.journal_ = std::move(journal);
  return copy;
}

namespace fence {

Error fenced() { return Error::coded("journal_fenced", kJournalFenced); }

}  // namespace fence

}  // namespace kovra::agent_core::engine
