// Changes to a conversation as a whole. Each is one database operation under the store lock; the
// events for the app leave after the lock is released, since the publisher takes it again.

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/store/conversation_update.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/transport/conversation_requests.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// Deletes the conversation with its helper sessions; answers the deleted ids, the conversation's
// first.
Result<std::vector<std::string>> delete_held(services::RuntimeServices& services, std::string_view id) {
  auto store = services.store->lock();
  KOVRA_TRY(auto deleted, store::helper_sessions(store, id));
  KOVRA_TRY_VOID(store::delete_conversation(store, id));
  return deleted;
}

}  // namespace

async::Task<Result<json::Value>> conversation_update(Context context) {
  auto params = read_params<protocol::ConversationUpdateParams>(context.params);
  if (!params) co_return params.error();
  auto update = [services = context.services, raw = std::move(context.params),
                 p = std::move(*params)]() -> Result<json::Value> {
    Result<json::Value> reply = Error("", "");
    {
      auto store = services->store->lock();
      reply = store::update_conversation(store, raw, p);
    }
    if (!reply) return reply;
    run_host::publish_event(*services->store, "conversation.changed", p.id, "", conversation_update_payload(p.id, p));
    return reply;
  };
  auto work = async::run_blocking(context.services->blocking, std::move(update));
  co_return co_await std::move(work);
}

async::Task<Result<json::Value>> conversation_delete(Context context) {
  auto params = read_params<protocol::IdParams>(context.params);
  if (!params) co_return params.error();
  auto remove = [services = context.services, id = std::move(params->id)]() -> Result<void> {
    KOVRA_TRY(const auto deleted, delete_held(*services, id));
    services->conversation_changes.fetch_add(1);
    for (const auto& gone : deleted) {
      run_host::publish_event(*services->store, "conversation.deleted", gone, "", json::Object{{"id", gone}});
    }
    return ok();
  };
  auto work = async::run_blocking(context.services->blocking, std::move(remove));
  auto removed = co_await std::move(work);
  if (!removed) co_return removed.error();
  co_return json::Value(json::Object{{"deleted", true}});
}

}  // namespace kovra::runtime::transport::handlers
