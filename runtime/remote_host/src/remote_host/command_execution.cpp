// One relayed command from admission to its receipt frame.
//
// A receipt moves only forward: "accepted" at admission, then "applied", "rejected" or
// "uncertain" once. A copy the relay sends again is answered from it, and an outcome left open by
// a crash is settled from the effect the command left under its id, never by running it again.

#include "kovra/runtime/remote_host/command_execution.hpp"

#include <string_view>
#include <utility>

#include "kovra/base/async/notify.hpp"
#include "kovra/runtime/remote_host/command_authorization.hpp"
#include "kovra/runtime/remote_host/command_kinds.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/message_commands.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"

namespace kovra::runtime::remote_host {
namespace {

std::string command_text(const json::Object& object, std::string_view name) {
  const auto* found = object.if_contains(name);
  return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

async::Task<Result<json::Value>> bookkeeping_call(std::shared_ptr<RemoteHost> host, std::string method,
                                                  json::Object params) {
  auto calling = host->call_runtime(std::move(method), json::Value(std::move(params)));
  co_return co_await std::move(calling);
}

async::Task<Result<json::Value>> finish_with_result(std::shared_ptr<RemoteHost> host, std::string command_id,
                                                    json::Value result) {
  json::Object params;
  params["command_id"] = std::move(command_id);
  params["result"] = std::move(result);
  auto finishing = bookkeeping_call(std::move(host), "remote.finish", std::move(params));
  co_return co_await std::move(finishing);
}

// The effect the command left under its id; none when there is none or it cannot be read.
async::Task<std::optional<json::Value>> reconciled_effect(std::shared_ptr<RemoteHost> host, std::string command_id) {
  auto reading =
      bookkeeping_call(std::move(host), "remote.reconcile", json::Object{{"command_id", std::move(command_id)}});
  auto effect = co_await std::move(reading);
  if (!effect || effect->is_null()) co_return std::nullopt;
  co_return std::move(*effect);
}

// A receipt found under the command's id, as the relay's copy is answered.
async::Task<Result<json::Value>> answer_recorded(std::shared_ptr<RemoteHost> host, std::string command_id,
                                                 json::Value receipt) {
  if (receipt.is_null()) co_return uncertain_receipt(std::move(command_id));
  const auto* status = json::member(receipt, "status");
  if (status == nullptr || !is_accepted(*status)) co_return receipt;
  // Admitted by an execution that ended before it recorded an outcome.
  auto reconciling = reconciled_effect(host, command_id);
  auto effect = co_await std::move(reconciling);
  if (!effect) co_return uncertain_receipt(std::move(command_id));
  co_return co_await finish_with_result(std::move(host), std::move(command_id), std::move(*effect));
}

std::string refusal_code(const Error& error) { return store::remote::receipt_error_code(error.message); }

async::Task<Result<json::Value>> carry_out(std::shared_ptr<RemoteHost> host, std::string kind,
                                           json::Object command, bool& outcome_uncertain) {
  if (kind == "conversation.rename" || kind == "conversation.archive" || kind == "conversation.delete") {
    co_return co_await execute_conversation_change(std::move(host), std::move(command), outcome_uncertain);
  }
  if (kind == "agent.stop") {
    co_return co_await execute_agent_stop(std::move(host), std::move(command), outcome_uncertain);
  }
  if (kind == "run.cancel") {
    co_return co_await execute_run_cancel(std::move(host), std::move(command), outcome_uncertain);
  }
  if (kind == "approval.resolve") {
    co_return co_await execute_approval(std::move(host), std::move(command), outcome_uncertain);
  }
  // The contract admits no other kinds than the three that carry a message.
  co_return co_await execute_message_command(std::move(host), std::move(command), outcome_uncertain);
}

}  // namespace

async::Task<Result<json::Value>> execute_command(std::string expires_at, std::shared_ptr<RemoteHost> host,
                                                 json::Object command, bool reconcile_only,
                                                 bool& outcome_uncertain) {
  std::string command_id = command_text(command, "command_id");
  if (reconcile_only) {
    auto looking = bookkeeping_call(host, "remote.lookup", json::Object{{"command", command}});
    auto found = co_await std::move(looking);
    // A refused lookup leaves the stored receipt as it is.
    if (!found) co_return rejected_receipt(std::move(command_id), refusal_code(found.error()));
    co_return co_await answer_recorded(std::move(host), std::move(command_id), std::move(*found));
  }
  json::Object admit;
  admit["command"] = command;
  admit["expires_at"] = std::move(expires_at);
  auto admitting = bookkeeping_call(host, "remote.admit", std::move(admit));
  auto admission = co_await std::move(admitting);
  // A refused copy of a recorded command (another payload, hosting switched off) must not settle
  // that command's receipt: the refusal is answered, not stored.
  if (!admission) co_return rejected_receipt(std::move(command_id), refusal_code(admission.error()));
  const auto* fresh = json::member(*admission, "fresh");
  if (fresh == nullptr || !fresh->is_bool() || !fresh->as_bool()) {
    const auto* stored = json::member(*admission, "receipt");
    json::Value receipt = stored != nullptr ? *stored : json::Value(nullptr);
    auto answering = answer_recorded(std::move(host), std::move(command_id), std::move(receipt));
    co_return co_await std::move(answering);
  }
  if (!host->is_serving()) co_return Error::coded("remote_disabled");
  auto authorizing = authorize_command(host, command_id);
  auto authorized = co_await std::move(authorizing);
  if (!authorized) co_return std::move(authorized).error();
  if (!host->is_serving()) co_return Error::coded("remote_disabled");
  const std::string kind = command_text(command, "kind");
  auto executing = carry_out(host, kind, std::move(command), outcome_uncertain);
  auto result = co_await std::move(executing);
  if (!result) co_return std::move(result).error();
  co_return co_await finish_with_result(std::move(host), std::move(command_id), std::move(*result));
}

async::Task<json::Value> process_command(std::string expires_at, std::shared_ptr<RemoteHost> host,
                                         json::Object command, bool reconcile_only) {
  const std::string command_id = command_text(command, "command_id");
  bool outcome_uncertain = false;
  auto executing =
      execute_command(std::move(expires_at), host, std::move(command), reconcile_only, outcome_uncertain);
  auto executed = co_await std::move(executing);
  if (executed) co_return std::move(*executed);
  const std::string code = refusal_code(executed.error());
  if (outcome_uncertain) {
    auto reconciling = reconciled_effect(host, command_id);
    if (auto effect = co_await std::move(reconciling)) {
      auto finishing = finish_with_result(host, command_id, std::move(*effect));
      auto finished = co_await std::move(finishing);
      if (finished) co_return std::move(*finished);
      co_return rejected_receipt(command_id, code);
    }
  }
  json::Object finish;
  finish["command_id"] = command_id;
  if (outcome_uncertain) {
    finish["error"] = store::remote::kOutcomeUncertain;
    finish["uncertain"] = true;
  } else {
    finish["error"] = code;
  }
  auto finishing = bookkeeping_call(host, "remote.finish", std::move(finish));
  auto finished = co_await std::move(finishing);
  if (finished) co_return std::move(*finished);
  co_return rejected_receipt(command_id, code);
}

async::Task<void> command_task(std::shared_ptr<RemoteHost> host, CommandItem item) {
  const std::string command_id = command_text(item.command, "command_id");
  const std::string kind = command_text(item.command, "kind");
  // A cancel or a stop must be able to end what a queued or running command started.
  async::AsyncMutex::Guard lock;
  if (kind != "run.cancel" && kind != "agent.stop") lock = co_await host->command_lock.hold();
  auto processing = process_command(std::move(item.expires_at), host, std::move(item.command), item.reconcile_only);
  json::Value receipt = co_await std::move(processing);
  lock.release();
  send_frame(*host, json::Object{{"type", "receipt"}, {"receipt", std::move(receipt)}});
  std::lock_guard guard(host->host_lock);
  host->state.commands_in_flight.erase(command_id);
}

}  // namespace kovra::runtime::remote_host
