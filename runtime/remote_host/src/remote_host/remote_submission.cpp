// Relayed submissions at their start. The command behind the submission is authorized and its
// permissions validated twice, around the slow steps (the files, the model), so a grant withdrawn
// meanwhile still stops the run; the second validation names no run, as a new turn would.

#include "kovra/runtime/remote_host/remote_submission.hpp"

#include "kovra/remote_relay/remote_model.hpp"
#include "kovra/runtime/remote_host/attachment_import.hpp"
#include "kovra/runtime/remote_host/command_authorization.hpp"
#include "kovra/runtime/remote_host/message_commands.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

json::Value plan(json::Object request) { return json::Object{{"request", std::move(request)}}; }

json::Object grant_check(const json::Value& command, const json::Value& permissions) {
  json::Object params;
  params["grant_revision"] = json::member_or_null_ref(command, "grant_revision");
  params["permissions"] = permissions;
  return params;
}

async::Task<Result<void>> authorize(const std::shared_ptr<RemoteHost>& host, const std::string& submission_id) {
  auto authorizing = authorize_command(host, submission_id);
  co_return co_await std::move(authorizing);
}

}  // namespace

async::Task<Result<json::Value>> run_remote_submission(std::shared_ptr<RemoteHost> host, std::string submission_id,
                                                       json::Object request) {
  auto reading = host->call_runtime("submission.remote.get", json::Object{{"submission_id", submission_id}});
  auto command = co_await std::move(reading);
  if (!command) co_return command.error();
  if (command->is_null()) co_return plan(std::move(request));
  if (!host->is_serving()) co_return Error::coded("remote_disabled");
  auto first = authorize(host, submission_id);
  if (auto authorized = co_await std::move(first); !authorized) co_return authorized.error();
  const json::Value& payload = json::member_or_null_ref(*command, "payload");
  auto configuring = host->call_runtime("remote.configuration", json::Object{});
  auto configuration = co_await std::move(configuring);
  if (!configuration) co_return configuration.error();
  const json::Value asked = command_permissions(payload, *configuration);

  const bool feeds_run = request.contains("run_id");
  json::Object checked = grant_check(*command, asked);
  if (feeds_run) checked["run_id"] = request.at("run_id");
  auto validating = host->call_runtime("remote.validate", std::move(checked));
  auto permissions = co_await std::move(validating);
  if (!permissions) co_return permissions.error();

  const auto& ids = json::member_or_null_ref(payload, "attachment_ids");
  if (feeds_run && ids.is_array() && !ids.get_array().empty()) {
    co_return Error::coded("remote_attachments_require_new_turn");
  }
  if (!feeds_run) {
    if (!permissions->is_object()) co_return Error::coded("remote_command_failed");
    auto importing = import_attachments(host, ids);
    auto attachments = co_await std::move(importing);
    if (!attachments) co_return attachments.error();
    permissions->get_object()["attachments"] = std::move(*attachments);
  }
  if (!json::member_or_null_ref(payload, "agent").is_null()) {
    co_return Error::coded("desktop_agent_selection_unsupported");
  }

  const auto& configured = json::member_or_null_ref(*configuration, "configuration");
  const auto& host_settings = json::member_or_null_ref(configured, "settings");
  const auto& models = json::member_or_null_ref(configured, "models");
  auto settings = remote_relay::resolve_remote_model(host_settings.is_object() ? host_settings.get_object()
                                                                               : json::Object{},
                                                     models.is_array() ? models.get_array() : json::Array{},
                                                     json::member_or_null_ref(payload, "settings"));
  if (!settings) co_return settings.error();

  auto second = authorize(host, submission_id);
  if (auto authorized = co_await std::move(second); !authorized) co_return authorized.error();
  auto revalidating = host->call_runtime("remote.validate", grant_check(*command, asked));
  if (auto valid = co_await std::move(revalidating); !valid) co_return valid.error();

  request["permissions"] = std::move(*permissions);
  request["settings"] = std::move(*settings);
  co_return plan(std::move(request));
}

}  // namespace kovra::runtime::remote_host
