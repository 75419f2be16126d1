// The history tools as tool objects: each call checks cancellation first, then goes by the
// invocation's tool name to the search (a thin layer over the journal's search) or to the read,
// which races the run's cancellation.

#include <boost/asio/this_coro.hpp>

#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::history_tools {
namespace {

json::Object search_evidence() {
  json::Object e;
  e["scope"] = "current_conversation";
  e["historical"] = true;
  e["authorizes_input"] = false;
  return e;
}

// Parameters are taken by value because the coroutine outlives the call expression that starts it.
ports::Task<Result<ToolResult>> search(std::shared_ptr<ports::ContextStore> journal, std::string session_id,
                                       json::Value arguments) {
  const auto support = journal->history_support();
  // Validation uses the definition built from what this journal supports, by the same function
  // that builds the advertised one, so the two cannot drift apart.
  const auto contract = definition(true, support.after_sequence, support.action_ref);
  KOVRA_CO_TRY_VOID(invocation::validate_arguments(contract, arguments));
  std::optional<std::string> cursor;
  if (const auto* o = arguments.if_object()) {
    // Copied out before arguments is moved into the journal call. A cursor that is missing or not
    // a string means starting from the first page.
    if (const auto* c = o->if_contains("cursor"); c && c->is_string()) cursor = std::string(c->get_string());
  }
  auto answer = co_await journal->search_history_page(std::move(session_id), std::move(arguments), std::move(cursor));
  if (!answer) co_return std::move(answer).error();
  ToolResult result;
  result.outcome = Outcome::succeeded;
  result.data = std::move(*answer);
  result.evidence = search_evidence();
  co_return result;
}

// The read runs as a task of its own that owns its state, so that a cancelled run stops waiting
// for it at once; whatever it still does afterwards writes nothing.
ports::Task<Result<ToolResult>> read_racing(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                            std::string session_id, json::Value arguments,
                                            async::CancellationToken cancellation) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto body = read(std::move(journal), std::move(projection), std::move(session_id), std::move(arguments));
  // All the state was moved into the read, so the spawned task depends on nothing in this frame
  // and can go on after this coroutine has returned.
  auto handle = async::spawn(executor, std::move(body));
  auto joined = co_await handle.join(cancellation);
  // An empty join means that the wait was cancelled. The token is tested again because a read can
  // finish at the moment of cancellation, and its result must not be delivered then.
  if (!joined || cancellation.is_cancelled()) co_return Error::coded(kCancelled);
  // The task itself broke down here. A read that ran and returned an ordinary error takes the next
  // line and keeps its own code.
  if (!joined->ok()) co_return Error::coded("history_read_failed", joined->what());
  co_return std::move(*joined).value();
}

ports::Task<Result<ToolResult>> call(std::shared_ptr<ports::ContextStore> journal, SourceProjection projection,
                                     agent_types::Invocation invocation, async::CancellationToken cancellation) {
  if (cancellation.is_cancelled()) co_return Error::coded(kCancelled);
  // A reference into invocation stays valid here because only session_id, arguments and other
  // objects are moved below, not the tool.
  const std::string& name = invocation.tool.id;
  if (name == kSearchName) {
    // The search does not receive the token, so once started it is not raced against cancellation
    // as the read is.
    co_return co_await search(std::move(journal), std::move(invocation.session_id), std::move(invocation.arguments));
  }
  if (name == kReadName) {
    co_return co_await read_racing(std::move(journal), std::move(projection), std::move(invocation.session_id),
                                   std::move(invocation.arguments), std::move(cancellation));
  }
  co_return Error::coded("unknown_history_tool", kUnknownTool);
}

}  // namespace

// The search flag decides only which definition the object advertises; execution goes by the tool
// name in the invocation.
HistoryTool::HistoryTool(std::shared_ptr<ports::ContextStore> journal, bool search, SourceProjection projection)
    : journal_(std::move(journal)), search_(search), projection_(std::move(projection)) {}

agent_types::ToolDefinition HistoryTool::definition() const {
  // Asked anew on each call instead of being stored at construction, so the schema follows what
  // the journal reports at that time.
  const auto support = journal_->history_support();
  return history_tools::definition(search_, support.after_sequence, support.action_ref);
}

ports::Task<Result<ToolResult>> HistoryTool::execute(agent_types::Invocation invocation,
                                                     ports::ExecuteContext context) {
  // The journal pointer and the projection are copied into the coroutine, so a call in progress
  // does not depend on this tool object staying alive.
  return call(journal_, projection_, std::move(invocation), std::move(context.cancellation));
}

std::vector<std::shared_ptr<ports::Tool>> tools(const std::shared_ptr<ports::ContextStore>& journal,
                                                const SourceProjection& projection) {
  return {std::make_shared<HistoryTool>(journal, true, projection),
          std::make_shared<HistoryTool>(journal, false, projection)};
}

std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&)> builtin(
    SourceProjection projection) {
  // The returned function owns its projection and can be called for several journals; each call
  // hands copies to the new tools.
  return [projection = std::move(projection)](const std::shared_ptr<ports::JournalStore>& journal) {
    return tools(journal, projection);
  };
}

}  // namespace kovra::agent_core::history_tools
