#pragma once
// The params of main's answer to a host call, and of the host methods that point at something the
// runtime already holds: a relayed remote command bound to its submission, and a run to stop.

#include <optional>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::host_contract {

// `host.call.resolve`: the waiting host call under `nonce` takes the whole params object.
struct HostCallResolve {
  std::string nonce;
  bool ok = false;
  std::optional<json::Value> result;  // when `ok`
  std::optional<std::string> error;   // when not `ok`

  static Result<HostCallResolve> from_value(const json::Value& params);
};

// The relayed command as `submission.remote.bind` reads it; its other members are kept whole in
// `RemoteBind::command` and never judged here.
struct RemoteCommand {
  std::string command_id;

  static Result<RemoteCommand> from_value(const json::Value& command);
};

// `submission.remote.bind`.
struct RemoteBind {
  json::Value command;

  static Result<RemoteBind> from_value(const json::Value& params);
};

// `submission.remote.get`.
struct SubmissionRef {
  std::string submission_id;

  static Result<SubmissionRef> from_value(const json::Value& params);
};

// `run.stop_and_wait`; without a run id, the one active run.
struct StopAndWait {
  std::optional<std::string> run_id;

  static Result<StopAndWait> from_value(const json::Value& params);
};

}  // namespace kovra::runtime::host_contract
