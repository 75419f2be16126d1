// Changes to a conversation as a whole. Each is one job of the store: the change, then its events
// for the app, published in the same job once the change committed.

#include <boost/asio/this_coro.hpp>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_update.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/transport/conversation_requests.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// Deletes the conversation with its helper sessions; answers the deleted ids, the conversation's
// first.
Result<std::vector<std::string>> delete_held(store::Store::Locked& store, std::string_view id) {
  KOVRA_TRY(auto deleted, store::helper_sessions(store, id));
  KOVRA_TRY_VOID(store::delete_conversation(store, id));
  return deleted;
}

// The prompt of a run whose only job is to shorten the conversation's model context.
constexpr std::string_view kCompactPrompt = "Thu gọn lịch sử hội thoại";

// The conversation's run that is still taking input: its id; none when it has no active run.
// A run that is ending takes none, and the app is to wait for it.
Result<std::optional<std::string>> accepting_run(services::ActiveRuns& registry, std::string_view conversation_id) {
  std::lock_guard held(registry.lock);
  auto* entry = active_run_of(registry, conversation_id);
  if (entry == nullptr) return std::optional<std::string>();
  const auto& run = entry->second;
  if (!run.accepting->load() || run.stop_requested->load() || run.cancellation.is_cancelled() ||
      run.finished.is_cancelled()) {
    return rpc::service_error("run_wait_current");
  }
  return std::optional<std::string>(entry->first);
}

// Settings and grant of the conversation's newest run, as a compaction run starts under them.
Result<protocol::RunStartParams> compaction_start(store::Store::Locked& store,
                                                  const protocol::ConversationCompactParams& params) {
  KOVRA_TRY(const auto configuration, store::newest_run_configuration(store.connection(), params.id));
  if (!configuration) return Error::coded("run_not_found", session::kRunNotFound);
  KOVRA_TRY(auto payload, json::parse(*configuration));
  const auto* settings = payload.is_object() ? payload.as_object().if_contains("settings") : nullptr;
  const auto* permissions = payload.is_object() ? payload.as_object().if_contains("permissions") : nullptr;
  auto decoded_settings = agent_types::settings::Settings::from_value(settings ? *settings : json::Value());
  if (!decoded_settings) return Error::coded("settings_invalid", decoded_settings.error().message);
  auto decoded_permissions = json::read_value<protocol::Permissions>(permissions ? *permissions : json::Value());
  if (!decoded_permissions) return Error::coded("permissions_invalid", decoded_permissions.error().message);
  protocol::RunStartParams start;
  start.settings = std::move(*decoded_settings);
  start.permissions = std::move(*decoded_permissions);
  start.client_request_id = params.client_request_id;
  start.conversation_id = params.id;
  start.prompt = std::string(kCompactPrompt);
  return start;
}

// Copies the whole conversation into `target` in one transaction; live runs of the copy are
// marked interrupted, as a fork asked by the person goes on by itself.
Result<void> fork_held(store::Store::Locked& store, std::string_view source, std::string_view target) {
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  store::agent_links::ForkRequest request{std::string(source), std::nullopt, std::string(target), true};
  KOVRA_TRY_VOID(store::agent_links::fork(store.connection(), request));
  return store::detail::commit(tx);
}

}  // namespace

async::Task<Result<json::Value>> conversation_fork(Context context) {
  auto params = rpc::read_params<protocol::ConversationForkParams>(context.params);
  if (!params) co_return params.error();
  auto copy = [source = std::move(params->id)](store::Store::Locked& store,
                                                store::EventFeed& feed) -> Result<json::Value> {
    const std::string target = uuid::v4();
    KOVRA_TRY_VOID(fork_held(store, source, target));
    store::publish_event(store, feed, "conversation.changed", target, "", json::Object{{"id", target}});
    return json::Value(json::Object{{"conversation_id", target}});
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(copy));
  co_return co_await std::move(work);
}

async::Task<Result<json::Value>> conversation_compact(Context context) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto params = rpc::read_params<protocol::ConversationCompactParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  auto running = accepting_run(services->run_control.active_runs, params->id);
  if (!running) co_return running.error();
  if (*running) {
    auto journal = services->hosting->journal;
    agent_core::ports::QueuedInput input{**running, "compact:" + params->client_request_id, "compact",
                                         json::Value(true)};
    auto queueing = journal->queue_input(std::move(input));
    auto queued = co_await std::move(queueing);
    if (!queued) co_return queued.error();
    co_return flag_reply("queued", true);
  }
  auto read = [p = *params](store::Store::Locked& store) { return compaction_start(store, p); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto start = co_await std::move(reading);
  if (!start) co_return start.error();
  auto starting = session::run_start(std::move(*start), services, context.subsystems, true);
  co_return co_await std::move(starting);
}

async::Task<Result<json::Value>> conversation_update(Context context) {
  auto params = rpc::read_params<protocol::ConversationUpdateParams>(context.params);
  if (!params) co_return params.error();
  auto update = [raw = std::move(context.params), p = std::move(*params)](
                    store::Store::Locked& store, store::EventFeed& feed) -> Result<json::Value> {
    KOVRA_TRY(auto reply, store::update_conversation(store, raw, p));
    store::publish_event(store, feed, "conversation.changed", p.id, "", conversation_update_payload(p.id, p));
    return reply;
  };
  auto work = store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(update));
  co_return co_await std::move(work);
}

async::Task<Result<json::Value>> conversation_delete(Context context) {
  auto params = rpc::read_params<protocol::IdParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  auto remove = [services, id = std::move(params->id)](store::Store::Locked& store,
                                                        store::EventFeed& feed) -> Result<void> {
    KOVRA_TRY(const auto deleted, delete_held(store, id));
    services->conversation_changes.fetch_add(1);
    for (const auto& gone : deleted) {
      store::publish_event(store, feed, "conversation.deleted", gone, "", json::Object{{"id", gone}});
    }
    return ok();
  };
  auto work = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(remove));
  auto removed = co_await std::move(work);
  if (!removed) co_return removed.error();
  co_return flag_reply("deleted", true);
}

}  // namespace kovra::runtime::transport::handlers
