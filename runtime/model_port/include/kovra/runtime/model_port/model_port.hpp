#pragma once
// The engine's model port as the runtime provides it: one object per run (or title request) that
// picks the provider client and credentials of each turn, fixes the call's effective settings,
// keeps the hosted-tool snapshot while it matches, runs the model layer's attempts, records the
// call's usage and the run's activity, and hands the engine the completion or the failure.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/agent_model/hosted_cache.hpp"
#include "kovra/agent_model/provider.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::model_port {

class ModelPort final : public agent_core::ports::ModelBackend, public std::enable_shared_from_this<ModelPort> {
 public:
  // `conversation_id` is empty for a child agent's run.
  static std::shared_ptr<ModelPort> create(PortServices services, std::string conversation_id, std::string run_id,
                                           std::optional<std::string> resume_run_id);

  // Title requests: no web search, no activity, no snapshot event.
  void set_title_mode() { title_mode_.store(true); }

  agent_types::settings::Settings summary_settings(agent_types::settings::Settings settings) override;
  // Forgets the hosted snapshot only; the next call prepares and announces a new one.
  async::Task<Result<void>> reset() override;
  async::Task<Result<agent_core::ports::ModelResponse>> call(std::string operation_id,
                                                             agent_core::ports::ModelRequest request,
                                                             agent_core::ports::ModelEventSink sink,
                                                             async::CancellationToken cancellation) override;
  async::Task<Result<agent_core::ports::ModelResponse>> call_with_new_id(
      agent_core::ports::ModelRequest request, agent_core::ports::ModelEventSink sink,
      async::CancellationToken cancellation) override;
  // The diagnostic of a failure of call(): the model layer's reading of it; null for a stopped call.
  json::Value failure_diagnostic(const Error& failure) const override;

  // Private to create(); public only for std::make_shared.
  struct Token {};
  ModelPort(Token, PortServices services, std::string conversation_id, std::string run_id,
            std::optional<std::string> resume_run_id);

 private:
  struct State {
    std::shared_ptr<const agent_model::hosted::ExecutionSnapshot> snapshot;
    std::optional<std::pair<std::string, std::string>> client_key;  // provider, model
    std::uint64_t credential_revision = 0;
    std::optional<agent_model::provider::Client> client;
    bool auto_web_search = false;
  };
  struct Prepared;

  // The bodies of `reset` and `call`, which run with the port held.
  async::Task<Result<void>> forget_snapshot();
  async::Task<Result<agent_core::ports::ModelResponse>> answer(std::string operation_id,
                                                               agent_core::ports::ModelRequest request,
                                                               agent_core::ports::ModelEventSink sink,
                                                               async::CancellationToken cancellation);
  async::Task<Result<Prepared>> prepare(agent_types::settings::Settings requested, async::CancellationToken token);
  Result<void> ensure_client(const agent_types::settings::Settings& requested);
  Result<agent_model::provider::Client> build_client(const agent_types::settings::Settings& requested) const;
  bool web_search_allowed() const;
  std::optional<std::string> take_resume_run_id();

  PortServices services_;
  std::string conversation_id_;
  std::string run_id_;
  std::mutex resume_lock_;
  std::optional<std::string> resume_run_id_;
  std::atomic<bool> title_mode_{false};
  // One holder at a time, from the start of a call until its streaming begins.
  async::Notify state_lock_;
  State state_;
};

}  // namespace kovra::runtime::model_port
