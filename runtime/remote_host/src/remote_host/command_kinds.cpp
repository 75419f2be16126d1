// The command kinds carried out in process or as host calls. Each reads the command's members by
// name; a member that is missing reads as null.

#include "kovra/runtime/remote_host/command_kinds.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_host/command_execution.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_host {
namespace {

json::Value command_member(const json::Value& value, std::string_view name) {
  const auto* found = json::member(value, name);
  return found != nullptr ? *found : json::Value(nullptr);
}

json::Value payload_member(const json::Object& command, std::string_view name) {
  return command_member(json::member_or_null(command, "payload"), name);
}

async::Task<Result<json::Value>> in_process(std::shared_ptr<RemoteHost> host, std::string method, json::Object params) {
  auto calling = host->call_runtime(std::move(method), json::Value(std::move(params)));
  co_return co_await std::move(calling);
}

async::Task<Result<json::Value>> desktop(std::shared_ptr<RemoteHost> host, std::string method, json::Object params) {
  auto calling = host_call(std::move(host), std::move(method), json::Value(std::move(params)));
  co_return co_await std::move(calling);
}

// The agent the command's payload names, once it is a child of the command's conversation; none
// when the payload names no agent.
async::Task<Result<std::optional<std::string>>> named_agent(std::shared_ptr<RemoteHost> host, json::Object command) {
  auto services = host->services();
  if (!services) co_return Error::coded("remote_unavailable");
  auto check = [command = std::move(command)](store::Store::Locked& store) {
    return store::remote::check_agent_command(store.connection(), command);
  };
  auto checking = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(check));
  co_return co_await std::move(checking);
}

}  // namespace

async::Task<Result<json::Value>> execute_conversation_change(std::shared_ptr<RemoteHost> host, json::Object command,
                                                             bool& outcome_uncertain) {
  outcome_uncertain = true;
  auto changing = in_process(host, "remote.mutate", json::Object{{"command", std::move(command)}});
  auto changed = co_await std::move(changing);
  if (changed) co_return changed;
  // A busy conversation refused the change before touching it: the outcome is known.
  if (agent_error_code(changed.error()) == "conversation_busy") outcome_uncertain = false;
  co_return remote_agent_error(std::move(changed).error());
}

async::Task<Result<json::Value>> execute_agent_stop(std::shared_ptr<RemoteHost> host, json::Object command,
                                                    bool& outcome_uncertain) {
  auto finding = named_agent(host, std::move(command));
  auto agent = co_await std::move(finding);
  if (!agent) co_return std::move(agent).error();
  if (!*agent) co_return Error::coded("remote_agent_not_found");
  outcome_uncertain = true;
  auto stopping = in_process(host, "agent.stop", json::Object{{"conversation_id", std::move(**agent)}});
  co_return co_await std::move(stopping);
}

async::Task<Result<json::Value>> execute_run_cancel(std::shared_ptr<RemoteHost> host, json::Object command,
                                                    bool& outcome_uncertain) {
  // A cancel may have reached the run whatever fails after this point.
  outcome_uncertain = true;
  const json::Value submission = payload_member(command, "submission_id");
  if (submission.is_null()) {
    auto run_id = remote_relay::parse_remote_id(payload_member(command, "run_id"));
    if (!run_id) co_return std::move(run_id).error();
    auto cancelling = desktop(host, "run.cancel", json::Object{{"run_id", std::move(*run_id)}});
    co_return co_await std::move(cancelling);
  }
  auto submission_id = remote_relay::parse_remote_id(submission);
  if (!submission_id) co_return std::move(submission_id).error();
  auto reading = in_process(host, "conversation.submission.get", json::Object{{"submission_id", *submission_id}});
  auto found = co_await std::move(reading);
  if (!found) co_return std::move(found).error();
  if (command_member(*found, "conversation_id") != json::member_or_null(command, "conversation_id")) {
    co_return Error::coded("remote_run_unavailable");
  }
  auto cancelling =
      desktop(host, "conversation.submission.cancel", json::Object{{"submission_id", std::move(*submission_id)}});
  co_return co_await std::move(cancelling);
}

async::Task<Result<json::Value>> execute_approval(std::shared_ptr<RemoteHost> host, json::Object command,
                                                  bool& outcome_uncertain) {
  const json::Value payload = json::member_or_null(command, "payload");
  auto finding = named_agent(host, command);
  auto agent = co_await std::move(finding);
  if (!agent) co_return std::move(agent).error();
  std::string target;
  if (*agent) {
    target = std::move(**agent);
  } else {
    auto conversation = remote_relay::parse_remote_id(json::member_or_null(command, "conversation_id"));
    if (!conversation) co_return std::move(conversation).error();
    target = std::move(*conversation);
  }
  auto reading = desktop(host, "conversation.execution", json::Object{{"id", std::move(target)}});
  auto execution = co_await std::move(reading);
  if (!execution) co_return std::move(execution).error();
  // The device answered what it saw: another approval, run or action is no longer its question.
  const json::Value approval = command_member(*execution, "approval");
  if (approval.is_null() || command_member(approval, "id") != command_member(payload, "approval_id") ||
      command_member(approval, "run_id") != command_member(payload, "run_id") ||
      !action_hash_matches(expected_action_hash(approval, payload), payload)) {
    co_return Error::coded("remote_approval_changed");
  }
  auto configuring = in_process(host, "remote.configuration", json::Object{});
  auto configuration = co_await std::move(configuring);
  if (!configuration) co_return std::move(configuration).error();
  const json::Value run = command_member(*execution, "run");
  if (command_member(run, "id") != command_member(payload, "run_id") || command_member(run, "permissions").is_null()) {
    co_return Error::coded("remote_run_unavailable");
  }
  json::Object validate;
  validate["grant_revision"] = json::member_or_null(command, "grant_revision");
  validate["permissions"] = command_member(command_member(*configuration, "configuration"), "grant");
  validate["run_id"] = command_member(run, "id");
  auto validating = in_process(host, "remote.validate", std::move(validate));
  auto valid = co_await std::move(validating);
  if (!valid) co_return std::move(valid).error();
  const json::Value approved = command_member(payload, "approved");
  outcome_uncertain = true;
  auto resolving = desktop(host, "approval.resolve",
                           json::Object{{"approval_id", command_member(payload, "approval_id")},
                                        {"approved", approved.is_bool() && approved.as_bool()}});
  co_return co_await std::move(resolving);
}

}  // namespace kovra::runtime::remote_host
