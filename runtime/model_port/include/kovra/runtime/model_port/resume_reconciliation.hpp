#pragma once
// Settling the managed provider operation an interrupted run left unresolved: the first model
// call of the run that resumes it asks the managed service for that operation's receipt, records
// the verdict in the journal and announces `model.receipt_reconciled`.

#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_model/provider_client.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/runtime/services/credentials.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::model_port {

struct ResumeInputs {
  std::shared_ptr<store::Jobs> jobs;
  std::string conversation_id;
  std::string resume_run_id;                         // the interrupted run
  std::string model;                                 // as the engine asked for it
  std::optional<services::ManagedSession> session;   // the signed-in managed account, if any
  agent_model::ClientTarget target;                  // the admitted snapshot's service target
};

// Does nothing when the account or the run does not match, nothing is unresolved, or the receipt
// cannot be had (cancellation included). Database failures and a model outside the managed
// catalog end the model call.
async::Task<Result<void>> reconcile_resumed_run(ResumeInputs inputs, async::CancellationToken token);

}  // namespace kovra::runtime::model_port
