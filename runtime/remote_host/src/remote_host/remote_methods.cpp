// The nine bookkeeping methods. Each method does its store work in one job, so the receipt lookup,
// the checks and the admission of one command are a single step for every other user of the store,
// and a refused method leaves the store as it was.

#include "kovra/runtime/remote_host/remote_methods.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include "kovra/base/rfc3339.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/remote_params.hpp"
#include "kovra/runtime/protocol/remote_params_codecs.hpp"
#include "kovra/runtime/remote_host/remote_grants.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/conversation_update.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/remote_configuration.hpp"
#include "kovra/runtime/store/remote_outbox.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_host {
namespace bookkeeping {
namespace {

using Locked = store::Store::Locked;

constexpr std::string_view kCommandIdRequired = "remote_command_id_required";
constexpr std::string_view kGrantBusy = "remote_grant_busy";
constexpr std::string_view kAfterOutOfRange = "remote_after_out_of_range";

// The params failure keeps the reader's message as its cause.
template <class T>
Result<T> read_params(const json::Value& params) {
  auto read = json::read_value<T>(params);
  if (!read) return rpc::params_invalid(read.error());
  return read;
}

template <class F>
async::Task<Result<json::Value>> job(const Services& services, store::JobKind kind, F work) {
  auto running = store::run_job(services::store_jobs(*services), kind, std::move(work));
  co_return co_await std::move(running);
}

json::Value member_of(const json::Value& value, std::string_view name) {
  const auto* found = json::member(value, name);
  return found != nullptr ? *found : json::Value(nullptr);
}

std::string text_member(const json::Value& value, std::string_view name) {
  const auto* found = json::member(value, name);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

// JSON equality of two integers whatever their signedness (a float never equals one); any other
// values compare as they are.
bool same_json(const json::Value& a, const json::Value& b) {
  const bool ai = a.is_int64() || a.is_uint64();
  const bool bi = b.is_int64() || b.is_uint64();
  if (!ai || !bi) return !ai && !bi && a == b;
  if (a.is_int64() && a.get_int64() < 0) return b.is_int64() && b.get_int64() == a.get_int64();
  if (b.is_int64() && b.get_int64() < 0) return false;
  const auto unsigned_of = [](const json::Value& v) {
    return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
  };
  return unsigned_of(a) == unsigned_of(b);
}

std::optional<std::int64_t> signed_integer(const json::Value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

bool is_enabled(const json::Value& stored) {
  const auto* enabled = json::member(stored, "enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->as_bool();
}

bool run_active(services::RunControl& control, const std::string& run_id) {
  std::lock_guard guard(control.active_runs.lock);
  return control.active_runs.runs.contains(run_id);
}

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

async::Task<Result<json::Value>> configuration(Services services, json::Value) {
  auto read = [](Locked& store) { return store::remote::configuration(store.connection()); };
  co_return co_await job(services, store::JobKind::read, std::move(read));
}

async::Task<Result<json::Value>> configure(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteConfigureParams>(params);
  if (!asked) co_return asked.error();
  if (!asked->configuration.is_object()) {
    co_return rpc::params_invalid(Error::coded("json", "configuration is not an object"));
  }
  json::Object configuration = std::move(asked->configuration.get_object());
  // A grant that is no object would be stored unchecked and refuse every later run check.
  const auto* grant = configuration.if_contains("grant");
  if (grant != nullptr && !grant->is_object()) {
    co_return rpc::params_invalid(Error::coded("json", "grant is not an object"));
  }
  if ((asked->enabled || grant != nullptr) && !services::lock_service(services->run_control)) {
    co_return rpc::service_error(kGrantBusy);
  }
  if (grant != nullptr) {
    auto effective = check_permissions(*grant, *grant);
    if (!effective) co_return effective.error();
    configuration["grant"] = std::move(*effective);
  }
  json::Object record;
  record["enabled"] = asked->enabled;
  record["configuration"] = std::move(configuration);
  auto write = [record = json::Value(std::move(record))](Locked& store) {
    return store::remote::configure(store, record);
  };
  co_return co_await job(services, store::JobKind::transaction, std::move(write));
}

async::Task<Result<json::Value>> outbox(Services services, json::Value params) {
  auto asked = read_params<rpc::params::AfterParams>(params);
  if (!asked) co_return asked.error();
  if (asked->after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return Error::coded(kAfterOutOfRange, "after is out of the signed 64-bit range");
  }
  auto page = [after = static_cast<std::int64_t>(asked->after)](Locked& store) -> Result<json::Value> {
    KOVRA_TRY(json::Array events, store::remote::outbox_page(store.connection(), after));
    return json::Value(std::move(events));
  };
  co_return co_await job(services, store::JobKind::read, std::move(page));
}

namespace {

// The run's own grant within P, then every remote command behind the run.
Result<void> check_run(Locked& store, const std::string& run_id, const json::Value& within) {
  auto& db = store.connection();
  KOVRA_TRY(json::Value granted, store::run_permissions(db, run_id));
  if (auto* object = granted.if_object()) (*object)["attachments"] = json::Array{};
  KOVRA_TRY_VOID(check_permissions(granted, within));
  KOVRA_TRY(const json::Value again, store::run_permissions(db, run_id));
  KOVRA_TRY(const protocol::Permissions request, protocol::read_record<protocol::Permissions>(again));
  return check_run_authority(store, run_id, request);
}

}  // namespace

async::Task<Result<json::Value>> validate(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteValidateParams>(params);
  if (!asked) co_return asked.error();
  // The registry is looked at before the store and again inside the job (a job may look at the
  // registry; no one waits for a job while holding it), so the run is active throughout the check.
  if (asked->run_id && !run_active(services->run_control, *asked->run_id)) {
    co_return Error::coded("remote_run_unavailable");
  }
  auto check = [services, p = std::move(*asked)](Locked& store) -> Result<json::Value> {
    if (p.run_id && !run_active(services->run_control, *p.run_id)) return Error::coded("remote_run_unavailable");
    KOVRA_TRY(const json::Value stored, store::remote::configuration(store.connection()));
    if (!is_enabled(stored)) return Error::coded("remote_disabled");
    const json::Value configured = member_of(stored, "configuration");
    if (!same_json(member_of(configured, "grant_revision"), json::Value(p.grant_revision))) {
      return Error::coded("remote_grant_changed");
    }
    KOVRA_TRY(json::Object within, check_permissions(p.permissions, member_of(configured, "grant")));
    json::Value answer(std::move(within));
    if (p.run_id) KOVRA_TRY_VOID(check_run(store, *p.run_id, answer));
    return answer;
  };
  co_return co_await job(services, store::JobKind::read, std::move(check));
}

namespace {

// Steps 6 on of an admission whose command was not seen before: the checks, then the record.
Result<json::Value> admit_fresh(Locked& store, const json::Value& stored, const json::Value& command,
                                const std::string& command_id, const std::string& fingerprint,
                                const std::string& expires_at) {
  auto& db = store.connection();
  KOVRA_TRY(const auto expiry, time_text::parse_rfc3339(expires_at));
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!(now < expiry)) return Error::coded("remote_command_expired");
  const json::Value revision = member_of(command, "grant_revision");
  if (!same_json(revision, member_of(member_of(stored, "configuration"), "grant_revision"))) {
    return Error::coded("remote_grant_changed");
  }
  const auto* conversation = json::member(command, "conversation_id");
  const bool names_conversation = conversation != nullptr && conversation->is_string();
  const std::string conversation_id = names_conversation ? std::string(conversation->get_string()) : std::string();
  if (names_conversation) {
    KOVRA_TRY(const bool helper, store::remote::is_helper_conversation(db, conversation_id));
    if (helper) return Error::coded("remote_conversation_unavailable");
  }
  const std::string kind = text_member(command, "kind");
  if (names_conversation && one_of(kind, {"conversation.archive", "conversation.rename", "conversation.delete"})) {
    const std::int64_t expected = signed_integer(member_of(command, "expected_revision")).value_or(-1);
    KOVRA_TRY(const std::int64_t current, store::conversation_revision(db, conversation_id));
    if (expected != current) return Error::coded("remote_revision_conflict");
  }
  std::optional<std::int64_t> scope;
  if (one_of(kind, {"run.steer", "conversation.send", "conversation.create"})) {
    scope = signed_integer(revision);
    if (!scope) return Error::coded("remote_grant_changed");
  }
  KOVRA_TRY_VOID(record_admission(store, command_id, fingerprint, scope));
  return json::Value(json::Object{{"fresh", true}});
}

}  // namespace

async::Task<Result<json::Value>> admit(Services services, json::Value params) {
  auto work = [params = std::move(params)](Locked& store) -> Result<json::Value> {
    KOVRA_TRY(const json::Value stored, store::remote::configuration(store.connection()));
    if (!is_enabled(stored)) return Error::coded("remote_disabled");
    KOVRA_TRY(const protocol::RemoteAdmitParams asked, read_params<protocol::RemoteAdmitParams>(params));
    const auto* id = json::member(asked.command, "command_id");
    if (id == nullptr || !id->is_string()) return rpc::service_error(kCommandIdRequired);
    const std::string command_id(id->get_string());
    const std::string fingerprint = command_fingerprint(asked.command);
    // A command seen again is answered from its receipt, before its expiry or the grant count.
    KOVRA_TRY(auto receipt, store::remote::lookup_receipt(store.connection(), command_id, fingerprint));
    if (receipt) return json::Value(json::Object{{"fresh", false}, {"receipt", std::move(*receipt)}});
    return admit_fresh(store, stored, asked.command, command_id, fingerprint, asked.expires_at);
  };
  co_return co_await job(services, store::JobKind::transaction, std::move(work));
}

async::Task<Result<json::Value>> finish(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteFinishParams>(params);
  if (!asked) co_return asked.error();
  if (asked->uncertain.value_or(false)) {
    auto mark = [id = std::move(asked->command_id)](Locked& store) {
      return store::remote::mark_uncertain(store.connection(), id);
    };
    co_return co_await job(services, store::JobKind::transaction, std::move(mark));
  }
  store::remote::Outcome outcome = std::move(asked->result);
  if (asked->error) outcome.emplace<Error>(Error::coded(Error::Code::read(*asked->error)));
  auto settle = [id = std::move(asked->command_id), outcome = std::move(outcome)](Locked& store) {
    return store::remote::finish_receipt(store.connection(), id, outcome);
  };
  co_return co_await job(services, store::JobKind::transaction, std::move(settle));
}

namespace {

// {id}, with `archived` for an archive whose payload carries a boolean one.
json::Object changed_payload(const std::string& conversation_id, const json::Value& command) {
  json::Object data{{"id", conversation_id}};
  if (text_member(command, "kind") != "conversation.archive") return data;
  const auto* payload = json::member(command, "payload");
  const auto* archived = payload != nullptr ? json::member(*payload, "archived") : nullptr;
  if (archived != nullptr && archived->is_bool()) data["archived"] = archived->as_bool();
  return data;
}

}  // namespace

async::Task<Result<json::Value>> mutate(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteCommandParams>(params);
  if (!asked) co_return asked.error();
  auto work = [services, command = std::move(asked->command)](Locked& store,
                                                              store::EventFeed& feed) -> Result<json::Value> {
    const std::string conversation_id = text_member(command, "conversation_id");
    const bool deletes = text_member(command, "kind") == "conversation.delete";
    std::vector<std::string> announced;
    if (deletes) {
      auto helpers = store::helper_sessions(store, conversation_id);
      if (!helpers) return std::move(helpers).error();
      announced = std::move(*helpers);
    }
    static const json::Object kNoCommand;
    const json::Object& object = command.is_object() ? command.get_object() : kNoCommand;
    KOVRA_TRY(json::Value result, store::apply_conversation_command(store, object));
    // The events leave once the command's own transaction committed; a refused command has none.
    if (deletes) {
      services->conversation_changes.fetch_add(1);
      for (const auto& gone : announced) {
        store::publish_event(store, feed, "conversation.deleted", gone, "", json::Object{{"id", gone}});
      }
    } else {
      store::publish_event(store, feed, "conversation.changed", conversation_id, "",
                           changed_payload(conversation_id, command));
    }
    return result;
  };
  co_return co_await job(services, store::JobKind::plain, std::move(work));
}

async::Task<Result<json::Value>> lookup(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteCommandParams>(params);
  if (!asked) co_return asked.error();
  auto read = [id = text_member(asked->command, "command_id"),
               fingerprint = command_fingerprint(asked->command)](Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto receipt, store::remote::lookup_receipt(store.connection(), id, fingerprint));
    return receipt ? std::move(*receipt) : json::Value(nullptr);
  };
  co_return co_await job(services, store::JobKind::read, std::move(read));
}

async::Task<Result<json::Value>> reconcile(Services services, json::Value params) {
  auto asked = read_params<protocol::RemoteReconcileParams>(params);
  if (!asked) co_return asked.error();
  auto read = [id = std::move(asked->command_id)](Locked& store) {
    return store::remote::command_effect(store.connection(), id);
  };
  co_return co_await job(services, store::JobKind::read, std::move(read));
}

}  // namespace bookkeeping

std::string command_fingerprint(const json::Value& command) { return sha256_hex(json::to_string(command)); }

}  // namespace kovra::runtime::remote_host
