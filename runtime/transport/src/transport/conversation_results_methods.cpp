// conversation.results and result.reveal: pages of what tools changed or ran in a conversation,
// newest first, and the page holding one named result. Params are read before the read job.

#include <limits>

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/tool_results_page.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

constexpr std::int64_t kNewest = std::numeric_limits<std::int64_t>::max();

async::Task<Result<json::Value>> results_page(const std::shared_ptr<services::RuntimeServices>& services,
                                              std::string conversation_id, std::int64_t before,
                                              std::optional<std::string> result_id) {
  auto read = [conversation_id = std::move(conversation_id), before,
               result_id = std::move(result_id)](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(auto page, store::tool_results(store, conversation_id, before, result_id));
    return json::Value(std::move(page));
  };
  auto work = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return co_await std::move(work);
}

}  // namespace

async::Task<Result<json::Value>> conversation_results(Context context) {
  auto params = rpc::read_params<protocol::ConversationResultsParams>(context.params);
  if (!params) co_return params.error();
  auto page = results_page(context.services, std::move(params->id), params->before.value_or(kNewest), std::nullopt);
  co_return co_await std::move(page);
}

async::Task<Result<json::Value>> result_reveal(Context context) {
  auto params = rpc::read_params<protocol::ResultRevealParams>(context.params);
  if (!params) co_return params.error();
  std::optional<std::string> result_id = std::move(params->result_id);
  auto page = results_page(context.services, std::move(params->id), kNewest, std::move(result_id));
  co_return co_await std::move(page);
}

}  // namespace kovra::runtime::transport::handlers
