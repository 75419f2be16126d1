// Relayed message commands. Every route ends in one host call whose identifier is the command id,
// so an outcome left unknown by a lost answer can be matched later with what the call created.
// Everything before that call only reads or checks; the flag that makes a failure uncertain is set
// just before it.

#include "kovra/runtime/remote_host/message_commands.hpp"

#include "kovra/remote_relay/remote_model.hpp"
#include "kovra/runtime/remote_host/attachment_import.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/host_enable.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

// The submission route is asked for by the integer 1 alone: 1.0 or "1" take the other routes.
bool asks_for_submission(const json::Value& payload) {
  const auto* ingress = json::member(payload, "message_ingress");
  if (ingress == nullptr) return false;
  if (ingress->is_int64()) return ingress->get_int64() == 1;
  if (ingress->is_uint64()) return ingress->get_uint64() == 1;
  return false;
}

bool has_attachments(const json::Value& payload) {
  const auto& ids = json::member_or_null_ref(payload, "attachment_ids");
  return ids.is_array() && !ids.get_array().empty();
}

bool is_steer(const json::Object& command) {
  const auto* kind = command.if_contains("kind");
  return kind != nullptr && kind->is_string() && kind->get_string() == "run.steer";
}

json::Value validate_params(const json::Object& command, const json::Value& permissions) {
  json::Object params;
  params["grant_revision"] = json::member_or_null(command, "grant_revision");
  params["permissions"] = permissions;
  return params;
}

// The host's published models as the model resolution takes them: none unless a list.
json::Array published_models(const json::Value& configuration) {
  const auto& models = json::member_or_null_ref(json::member_or_null_ref(configuration, "configuration"), "models");
  return models.is_array() ? models.get_array() : json::Array{};
}

json::Object host_settings(const json::Value& configuration) {
  const auto& settings = json::member_or_null_ref(json::member_or_null_ref(configuration, "configuration"), "settings");
  return settings.is_object() ? settings.get_object() : json::Object{};
}

async::Task<Result<json::Value>> submission_route(std::shared_ptr<RemoteHost> host, json::Object command,
                                                  bool& outcome_uncertain) {
  const json::Value payload = json::member_or_null(command, "payload");
  auto configuring = host->call_runtime("remote.configuration", json::Object{});
  auto configuration = co_await std::move(configuring);
  if (!configuration) co_return configuration.error();
  auto validating = host->call_runtime("remote.validate",
                                       validate_params(command, command_permissions(payload, *configuration)));
  auto permissions = co_await std::move(validating);
  if (!permissions) co_return permissions.error();
  auto binding = host->call_runtime("submission.remote.bind", json::Object{{"command", command}});
  auto bound = co_await std::move(binding);
  if (!bound) co_return bound.error();
  json::Value settings = json::member_or_null_ref(payload, "settings");
  if (settings.is_null()) {
    settings = json::member_or_null_ref(json::member_or_null_ref(*configuration, "configuration"), "settings");
  }
  json::Object params;
  params["submission_id"] = json::member_or_null(command, "command_id");
  params["conversation_id"] = json::member_or_null(command, "conversation_id");
  params["prompt"] = json::member_or_null_ref(payload, "prompt");
  params["settings"] = std::move(settings);
  params["permissions"] = std::move(*permissions);
  if (is_steer(command)) params["kind"] = "steer";
  outcome_uncertain = true;
  auto submitting = host_call(host, "conversation.submit", std::move(params));
  co_return co_await std::move(submitting);
}

async::Task<Result<json::Value>> input_route(std::shared_ptr<RemoteHost> host, json::Object command,
                                             json::Value configuration, json::Value run_id, bool& outcome_uncertain) {
  const json::Value payload = json::member_or_null(command, "payload");
  if (has_attachments(payload)) co_return Error::coded("remote_attachments_require_new_turn");
  json::Value params = validate_params(command, command_permissions(payload, configuration));
  params.get_object()["run_id"] = run_id;
  auto validating = host->call_runtime("remote.validate", std::move(params));
  auto valid = co_await std::move(validating);
  if (!valid) co_return valid.error();
  json::Object input;
  input["run_id"] = std::move(run_id);
  input["client_request_id"] = json::member_or_null(command, "command_id");
  input["kind"] = is_steer(command) ? "steer" : "follow_up";
  input["text"] = json::member_or_null_ref(payload, "prompt");
  outcome_uncertain = true;
  auto feeding = host_call(host, "run.input", std::move(input));
  co_return co_await std::move(feeding);
}

async::Task<Result<json::Value>> new_run_route(std::shared_ptr<RemoteHost> host, json::Object command,
                                               json::Value configuration, bool& outcome_uncertain) {
  const json::Value payload = json::member_or_null(command, "payload");
  const json::Value checked = validate_params(command, command_permissions(payload, configuration));
  auto validating = host->call_runtime("remote.validate", checked);
  auto permissions = co_await std::move(validating);
  if (!permissions) co_return permissions.error();
  if (!permissions->is_object()) co_return Error::coded("remote_command_failed");
  auto importing = import_attachments(host, json::member_or_null_ref(payload, "attachment_ids"));
  auto attachments = co_await std::move(importing);
  if (!attachments) co_return attachments.error();
  permissions->get_object()["attachments"] = std::move(*attachments);
  // Refused only now, as the relay's own hosts do: the files it named are staged either way.
  if (!json::member_or_null_ref(payload, "agent").is_null()) {
    co_return Error::coded("desktop_agent_selection_unsupported");
  }
  auto settings = remote_relay::resolve_remote_model(host_settings(configuration), published_models(configuration),
                                                     json::member_or_null_ref(payload, "settings"));
  if (!settings) co_return settings.error();
  if (!host->is_serving()) co_return Error::coded("remote_disabled");
  // The grant may have changed while the files came in.
  auto revalidating = host->call_runtime("remote.validate", checked);
  auto still_valid = co_await std::move(revalidating);
  if (!still_valid) co_return still_valid.error();
  json::Object start;
  start["client_request_id"] = json::member_or_null(command, "command_id");
  start["conversation_id"] = json::member_or_null(command, "conversation_id");
  start["prompt"] = json::member_or_null_ref(payload, "prompt");
  start["settings"] = std::move(*settings);
  start["permissions"] = std::move(*permissions);
  outcome_uncertain = true;
  auto starting = host_call(host, "run.start", std::move(start));
  co_return co_await std::move(starting);
}

}  // namespace

json::Value command_permissions(const json::Value& payload, const json::Value& configuration) {
  const auto& asked = json::member_or_null_ref(payload, "permissions");
  if (!asked.is_null()) return asked;
  return json::member_or_null_ref(json::member_or_null_ref(configuration, "configuration"), "grant");
}

std::optional<json::Value> conversation_run(const json::Array& runs, const json::Object& command) {
  const json::Value conversation = json::member_or_null(command, "conversation_id");
  if (conversation.is_null()) return std::nullopt;
  for (const auto& run : runs) {
    if (json::member_or_null_ref(run, "conversation_id") == conversation) return run;
  }
  return std::nullopt;
}

async::Task<Result<json::Value>> execute_message_command(std::shared_ptr<RemoteHost> host, json::Object command,
                                                         bool& outcome_uncertain) {
  if (asks_for_submission(json::member_or_null(command, "payload"))) {
    auto submitting = submission_route(std::move(host), std::move(command), outcome_uncertain);
    co_return co_await std::move(submitting);
  }
  auto asking = host_call(host, "bootstrap", json::Object{});
  auto status = co_await std::move(asking);
  if (!status) co_return status.error();
  const auto run = conversation_run(active_run_ids(*status), command);
  // A desktop app that names only `active_run` keeps one run at a time, and that one is busy.
  const auto* runs = json::member(*status, "active_runs");
  const bool one_at_a_time = runs == nullptr || runs->is_null();
  if (!run && one_at_a_time && !active_run_ids(*status).empty()) co_return Error::coded("remote_host_busy");
  auto configuring = host->call_runtime("remote.configuration", json::Object{});
  auto configuration = co_await std::move(configuring);
  if (!configuration) co_return configuration.error();
  if (run) {
    auto feeding = input_route(std::move(host), std::move(command), std::move(*configuration),
                               json::member_or_null_ref(*run, "id"), outcome_uncertain);
    co_return co_await std::move(feeding);
  }
  auto starting = new_run_route(std::move(host), std::move(command), std::move(*configuration), outcome_uncertain);
  co_return co_await std::move(starting);
}

}  // namespace kovra::runtime::remote_host
