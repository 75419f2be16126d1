// conversation.get and conversation.execution: the conversation as the app shows it, and the
// execution of its newest or a named run, each read under one hold of the store.

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> conversation_get(Context context) {
  auto params = read_params<protocol::IdParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  auto id = std::move(params->id);
  auto read = [services, id]() -> Result<json::Object> {
    auto guard = services->store->lock();
    return store::get_conversation(guard, id);
  };
  auto work = async::run_blocking(services->blocking, std::move(read));
  auto conversation = co_await std::move(work);
  if (!conversation) co_return conversation.error();
  co_return json::Value(std::move(*conversation));
}

async::Task<Result<json::Value>> conversation_execution(Context context) {
  auto params = read_params<protocol::ConversationExecutionParams>(context.params);
  if (!params) co_return params.error();
  auto read = [services = context.services, p = std::move(*params)]() -> Result<json::Value> {
    auto guard = services->store->lock();
    KOVRA_TRY(auto execution, store::conversation_execution(guard.connection(), p.id, p.run_id));
    return json::Value(std::move(execution));
  };
  auto work = async::run_blocking(context.services->blocking, std::move(read));
  co_return co_await std::move(work);
}

}  // namespace kovra::runtime::transport::handlers
