#pragma once
// Preparing the hosted-tool execution snapshot of a model call: the check, for the exact provider,
// endpoint, credential and model of the call, that the provider-hosted tools it asks for may be
// offered, with the provider's catalog refreshed when it went stale and web search switched on
// by itself when the person allows it and the model supports it.

#include <optional>
#include <string>

#include "kovra/agent_model/hosted_cache.hpp"
#include "kovra/agent_model/provider.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::model_port {

struct SnapshotInputs {
  agent_model::provider::Client client;
  agent_types::settings::Settings settings;  // the call's effective settings
  bool managed = false;                      // the request named the managed provider
  bool web_search_allowed = false;           // the person's capability setting
  bool auto_web_search = false;              // the port's own switch, as it stands
};

struct PreparedSnapshot {
  agent_model::hosted::ExecutionSnapshot snapshot;
  agent_types::settings::Settings settings;  // with web search added when the port switched it on
  bool auto_web_search = false;
};

// SHA-256 (lower-case hex) of the credential's scope text: "<provider>:account:<account>" when
// the settings carry an account, else "<provider>:<endpoint>:<key>".
std::string credential_scope(const agent_types::settings::Settings& settings, std::string_view endpoint,
                             std::string_view api_key);

// Builds and admits a new snapshot; any failure ends the model call with it.
async::Task<Result<PreparedSnapshot>> prepare_snapshot(SnapshotInputs inputs, async::CancellationToken token);

}  // namespace kovra::runtime::model_port
