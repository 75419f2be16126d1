// The conversation reads: the list and pages of conversations, one conversation as the app shows
// it, and the execution of its newest or a named run, each read under one hold of the store.

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/conversation_page.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

// The list's cursor: none gives two empty texts; else the JSON text of a two-text array.
Result<std::pair<std::string, std::string>> decode_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::pair<std::string, std::string>();
  auto parsed = json::parse(*cursor);
  if (parsed && parsed->is_array() && parsed->as_array().size() == 2 && parsed->as_array()[0].is_string() &&
      parsed->as_array()[1].is_string()) {
    const auto& pair = parsed->as_array();
    return std::make_pair(std::string(pair[0].as_string()), std::string(pair[1].as_string()));
  }
  return rpc::service_error("cursor_invalid");
}

// The page params of a list request: 30 a page, the project filter only when the member was sent.
Result<json::Value> list_page_params(const json::Value& raw) {
  auto params = read_params<protocol::ConversationListParams>(raw);
  if (!params) return params.error();
  KOVRA_TRY(auto before, decode_cursor(params->cursor));
  json::Object page;
  page["before"] = json::Array{json::Value(before.first), json::Value(before.second)};
  page["limit"] = store::kDefaultPageSize;
  if (const auto* project = raw.as_object().if_contains("project_id")) page["project_id"] = *project;
  return json::Value(std::move(page));
}

Result<json::Value> list_held(services::RuntimeServices& services, const json::Value& raw) {
  auto guard = services.store->lock();
  KOVRA_TRY(const auto params, list_page_params(raw));
  KOVRA_TRY(auto page, store::conversation_page(guard.connection(), params));
  // The client sends the cursor back as it got it: one compact text.
  if (auto* next = page.if_contains("next_cursor"); next != nullptr && next->is_array()) {
    *next = json::to_string(*next);
  }
  return json::Value(std::move(page));
}

}  // namespace

async::Task<Result<json::Value>> conversation_list(Context context) {
  auto read = [services = context.services, raw = std::move(context.params)]() { return list_held(*services, raw); };
  auto work = async::run_blocking(context.services->blocking, std::move(read));
  co_return co_await std::move(work);
}

async::Task<Result<json::Value>> conversation_page(Context context) {
  auto read = [services = context.services, raw = std::move(context.params)]() -> Result<json::Value> {
    auto guard = services->store->lock();
    KOVRA_TRY(auto page, store::conversation_page(guard.connection(), raw));
    return json::Value(std::move(page));
  };
  auto work = async::run_blocking(context.services->blocking, std::move(read));
  co_return co_await std::move(work);
}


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
