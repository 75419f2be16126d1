#pragma once
// The params of `runtime.init`, which only the desktop app's main process sends: the protocol
// version, the database key, the data directory, the programs the runtime starts through the app,
// and the client's capabilities.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

struct RuntimeInit {
  std::uint32_t protocol_version = 0;
  bool run_recovery_v1 = false;
  bool terminal_run_recovery_v1 = false;
  bool desktop_update_required = false;
  crypto::SecretBuffer key;
  std::string data_dir;
  std::string node;
  std::string worker;
  std::optional<std::string> studio_builder;
  std::vector<std::string> extension_origins;
  bool reset_test_history = false;
  std::optional<std::string> workspace_id;
  std::optional<std::string> account_scope;
  std::optional<std::string> files_directory;

  // Reads the request's params: unknown members, wrong kinds and missing required members are
  // refused with the reader's message; lengths are the schema's, not checked here.
  static Result<RuntimeInit> from_value(const json::Value& params);
};


}  // namespace kovra::runtime::host_contract
