// Action steps through the journal: the intent before a step is sent, the receipt after, and the
// steps of a call read back for recovery.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/action_steps.hpp"

namespace kovra::runtime::journal {

// Reads one stored step document through `at`, so each member named here has to be present, the
// receipt included: a step without one carries an explicit null rather than lacking the member.
ports::StepRecord step_of(const json::Object& record) {
  ports::StepRecord step;
  step.index = record.at("index").to_number<std::uint64_t>();
  step.step_id = std::string(record.at("step_id").as_string());
  step.action = record.at("action");
  step.state = std::string(record.at("state").as_string());
  // A null receipt is not assigned, so `step.receipt` keeps its default and such a step stays
  // distinct from one whose receipt was stored.
  if (const auto& receipt = record.at("receipt"); !receipt.is_null()) step.receipt = receipt;
  return step;
}

Task<Result<void>> RuntimeJournal::begin_step(std::string invocation_id, std::uint64_t index, json::Value action) {
  // The closure owns the moved strings and JSON, so the job doesn't depend on this call's
  // parameters still existing when it runs.
  return job(JobKind::transaction, [invocation_id = std::move(invocation_id), index, action = std::move(action)](
                                       store::Store::Locked& store, store::EventFeed&) -> Result<void> {
    return store::steps::begin(store.connection(), invocation_id, index, action);
  });
}

// Names the step by the same invocation id and index that `begin_step` was given; a different pair
// would address another step.
Task<Result<void>> RuntimeJournal::finish_step(std::string invocation_id, std::uint64_t index, json::Value receipt) {
  return job(JobKind::transaction, [invocation_id = std::move(invocation_id), index, receipt = std::move(receipt)](
                                       store::Store::Locked& store, store::EventFeed&) -> Result<void> {
    return store::steps::finish(store.connection(), invocation_id, index, receipt);
  });
}

Task<Result<std::vector<ports::StepRecord>>> RuntimeJournal::read_steps(std::string invocation_id) {
  return job(JobKind::plain,
             [invocation_id = std::move(invocation_id)](store::Store::Locked& store,
                                                        store::EventFeed&) -> Result<std::vector<ports::StepRecord>> {
               // A failed read returns its error here, before any conversion. Records keep the
               // store's order, and none at all gives an empty vector, not an error.
               KOVRA_TRY(auto records, store::steps::read(store.connection(), invocation_id));
               std::vector<ports::StepRecord> steps;
               steps.reserve(records.size());
               for (const auto& record : records) steps.push_back(step_of(record.as_object()));
               return steps;
             });
}

}  // namespace kovra::runtime::journal
