// Publishing a result into the conversation through the resource store.

#include "kovra/runtime/run_host/publish_tool.hpp"

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/call_review.hpp"
#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/journal/invocation_moves.hpp"
#include "kovra/runtime/store/resources.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::ToolResult;
using agent_core::ports::Task;

// What the resource store answered: the resource, or its refusal.
struct Recorded {
  std::optional<json::Value> resource;
  std::optional<Error> refusal;
};

json::Value published(json::Value resource) {
  return json::Object{{"status", "published"},
                      {"outcome", "succeeded"},
                      {"executed", true},
                      {"resource", std::move(resource)},
                      {"instruction", kPublishedInstruction}};
}

json::Value not_published(const Error& error) {
  return json::Object{{"status", "failed"},
                      {"outcome", "failed"},
                      {"executed", false},
                      {"error", error.message},
                      {"instruction", kNotPublishedInstruction}};
}

// Whether a failure of the recording is the machinery's (the call fails) rather than a refusal of
// what was asked (the model is told and may correct it).
bool machinery_failure(const Error& error, const async::CancellationToken& cancellation) {
  if (cancellation.is_cancelled()) return true;
  if (agent_core::failure::is(error, failures::kRemoteScopeDenied)) return true;
  return error.code == sqlite::kErrorCode && !sqlite::is_no_row(error);
}

Task<Result<ToolResult>> publish(std::shared_ptr<const tools::ToolSpec> spec,
                                 std::shared_ptr<services::RuntimeServices> services,
                                 std::shared_ptr<const protocol::Permissions> grant, agent_types::Invocation call,
                                 agent_core::ports::ExecuteContext context) {
  if (grant->mode == protocol::PermissionMode::read_only) {
    co_return Error::coded(kPublishDenied);
  }
  // A supervised task shows the person what would be handed to them first.
  if (grant->mode == protocol::PermissionMode::supervised) {
    CallReview review{agent_core::ports::PolicyDecision::approval_required(),
                      json::Value(publish_request(call.arguments)), false};
    auto reviewed = co_await review_call(services, call, std::move(review), context);
    if (!reviewed) co_return std::move(reviewed).error();
    if (*reviewed) co_return std::move(**reviewed);
  }
  const auto cancellation = context.cancellation;
  if (cancellation.is_cancelled()) co_return Error::coded(agent_core::coordinator::kCancelled);
  const store::resources::Invocation ids{call.session_id, call.run_id, call.id};
  json::Value permissions = grant->to_value();
  const auto sources = store::resources::SourceGrant::from_value(permissions);
  // The move to executing and the recording share one hold of the store, so the invocation's
  // state and the resource rows change together for everyone else.
  auto work = [ids, sources, permissions = std::move(permissions), arguments = call.arguments, cancellation](
                  store::Store::Locked& store, store::EventFeed& feed) -> Result<Recorded> {
    KOVRA_TRY_VOID(journal::invocation::begin(store, ids.invocation_id));
    auto resource = store::resources::record(store, feed, ids, arguments, sources, permissions, cancellation);
    if (resource) return Recorded{std::move(*resource), std::nullopt};
    return Recorded{std::nullopt, std::move(resource).error()};
  };
  auto recorded = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  if (!recorded) co_return std::move(recorded).error();
  if (recorded->resource) co_return tool_result_from_value(spec->outcome(published(std::move(*recorded->resource))));
  if (machinery_failure(*recorded->refusal, cancellation)) co_return std::move(*recorded->refusal);
  co_return tool_result_from_value(spec->outcome(not_published(*recorded->refusal)));
}

}  // namespace

json::Object publish_request(const json::Value& arguments) {
  const auto* fields = arguments.if_object();
  const auto* name = fields != nullptr ? fields->if_contains("name") : nullptr;
  return json::Object{{"driver", "conversation"},
                      {"kind", "publish"},
                      {"title", kPublishTitle},
                      {"target_label", name != nullptr ? *name : json::Value(nullptr)},
                      {"arguments", arguments}};
}

PublishTool::PublishTool(tools::ToolSpec spec, std::shared_ptr<services::RuntimeServices> services,
                         protocol::Permissions grant)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      services_(std::move(services)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))) {}

Task<Result<ToolResult>> PublishTool::execute(agent_types::Invocation invocation,
                                              agent_core::ports::ExecuteContext context) {
  return publish(spec_, services_, grant_, std::move(invocation), std::move(context));
}

}  // namespace kovra::runtime::run_host
