// The conversation reads: the list and pages of conversations, one conversation as the app shows
// it, and the execution of its newest or a named run, each one read job of the store.

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/conversation_page.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/transport/handlers.hpp"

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
  auto params = rpc::read_params<protocol::ConversationListParams>(raw);
  if (!params) return params.error();
  KOVRA_TRY(auto before, decode_cursor(params->cursor));
  json::Object page;
  page["before"] = json::Array{json::Value(before.first), json::Value(before.second)};
  page["limit"] = store::kDefaultPageSize;
  if (const auto* project = raw.as_object().if_contains("project_id")) page["project_id"] = *project;
  return json::Value(std::move(page));
}

Result<json::Value> list_held(store::Store::Locked& store, const json::Value& raw) {
  KOVRA_TRY(const auto params, list_page_params(raw));
  KOVRA_TRY(auto page, store::conversation_page(store.connection(), params));
  // The client sends the cursor back as it got it: one compact text.
  if (auto* next = page.if_contains("next_cursor"); next != nullptr && next->is_array()) {
    *next = json::to_string(*next);
  }
  return json::Value(std::move(page));
}

}  // namespace

template <class F>
async::Task<Result<json::Value>> read_job(const Context& context, F read) {
  return store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
}

async::Task<Result<json::Value>> conversation_list(Context context) {
  auto read = [raw = std::move(context.params)](store::Store::Locked& store) { return list_held(store, raw); };
  co_return co_await read_job(context, std::move(read));
}

async::Task<Result<json::Value>> conversation_page(Context context) {
  auto read = [raw = std::move(context.params)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto page, store::conversation_page(store.connection(), raw));
    return json::Value(std::move(page));
  };
  co_return co_await read_job(context, std::move(read));
}

async::Task<Result<json::Value>> conversation_get(Context context) {
  auto params = rpc::read_params<protocol::IdParams>(context.params);
  if (!params) co_return params.error();
  auto read = [id = std::move(params->id)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto conversation, store::get_conversation(store, id));
    return json::Value(std::move(conversation));
  };
  co_return co_await read_job(context, std::move(read));
}

async::Task<Result<json::Value>> conversation_execution(Context context) {
  auto params = rpc::read_params<protocol::ConversationExecutionParams>(context.params);
  if (!params) co_return params.error();
  auto read = [p = std::move(*params)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto execution, store::conversation_execution(store.connection(), p.id, p.run_id));
    return json::Value(std::move(execution));
  };
  co_return co_await read_job(context, std::move(read));
}

}  // namespace kovra::runtime::transport::handlers
