// The agent_message, agent_stop and agent_notify bodies: a message to a started agent, stopping one
// or every started agent, and a conversation of its own telling the one that started it.

#include "agent_arguments.hpp"
#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;

// Used by both send_message and notify_parent. The limit counts Unicode scalars, not bytes, so "ạ"
// as one code point counts as 1 although it takes 3 bytes in UTF-8. A text of exactly
// kMaxTextChars still passes.
bool valid_text(const std::string& text) {
  return !unicode::is_blank(text) && unicode::count_scalars(text) <= kMaxTextChars;
}

// An absent mode or one of another JSON type falls back to follow_up, so a mode of 5 is accepted.
// Only a string outside the known names gives nullopt, which send_message refuses.
std::optional<ports::InboxMode> parse_mode(const json::Value* mode) {
  if (mode == nullptr || !mode->is_string()) return ports::InboxMode::follow_up;
  for (std::size_t i = 0; i < ports::kInboxModeNames.size(); ++i) {
    // The index of the name becomes the enumerator, so kInboxModeNames must keep the order of
    // InboxMode.
    if (mode->get_string() == ports::kInboxModeNames[i]) return static_cast<ports::InboxMode>(i);
  }
  return std::nullopt;
}

// Leaves the outcome at ToolResult's default, so a change to that default reaches every body that
// ends here.
ToolResult succeeded(json::Object data) {
  ToolResult result;
  result.data = std::move(data);
  return result;
}

// Runs the message task as a task of its own, so an accepted message is delivered even when the
// call is abandoned.
ports::Task<Result<ports::MessageDelivery>> message_detached(Drivers drivers, std::string parent_session,
                                                             bool conversation, MessageRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = async::spawn(executor, message_task(std::move(drivers), std::move(parent_session), conversation,
                                                    std::move(request)));
  auto joined = co_await handle.join();
  // Two layers of failure meet here: a task that ended without a value becomes agent_task_failed,
  // while an error the task itself returned passes through below with its own code.
  if (!joined.ok()) co_return Error::coded("agent_task_failed", "The message task failed: " + joined.what());
  co_return std::move(joined).value();
}

}  // namespace

// Mistakes in the arguments come back as a rejected result, while journal and host failures are
// returned as errors. All argument checks and the limits check come before the first write, so a
// call refused by them changes nothing.
ports::Task<Result<ToolResult>> send_message(Caller caller, agent_types::Invocation invocation) {
  const json::Value& args = invocation.arguments;
  const std::string to = arguments::text(args, "to");
  std::string text = arguments::text(args, "text");
  if (!valid_text(text)) co_return rejected("invalid_arguments", kInvalidTextText);
  const auto mode = parse_mode(arguments::member(args, "mode"));
  if (!mode) co_return rejected("invalid_arguments", kInvalidModeText);

  // Names are looked up only among the links of the caller's own session, and the first match
  // wins.
  auto children = co_await caller.agent.journal()->child_links(caller.run.session_id);
  if (!children) co_return std::move(children).error();
  const ports::ChildAgent* target = nullptr;
  for (const auto& child : *children) {
    if (child.link.name == to) {
      target = &child;
      break;
    }
  }
  if (target == nullptr) co_return rejected("agent_not_found", kAgentNotFoundText);
  const ports::AgentLink link = target->link;
  const bool conversation = link.kind == AgentKind::conversation;
  const auto* report_member = arguments::member(args, "report");
  // Three states: unset leaves the stored setting alone, true and false replace it. A helper is
  // refused for either value, since the test below asks whether one was given; a non-boolean such
  // as "yes" counts as not given.
  std::optional<bool> report;
  if (report_member != nullptr && report_member->is_bool()) report = report_member->get_bool();
  if (report && !conversation) co_return rejected("invalid_arguments", kHelperReportText);

  auto limits = co_await caller.agent.host()->agent_limits(caller.run, caller.grant);
  if (!limits) co_return std::move(limits).error();
  if (!*limits) co_return rejected(ports::kDelegationNotSupported, ports::kDelegationNotSupportedText);
  // Stored before the message goes out, so a run that the message leads to finds the new setting.
  // It stays stored if the delivery is then refused.
  if (report) {
    auto set = co_await caller.agent.journal()->set_agent_report(link.child_session, report, false);
    if (!set) co_return std::move(set).error();
  }

  MessageRequest request;
  request.invocation = invocation.id;
  request.child_session = link.child_session;
  request.text = conversation ? agent_types::agents::from_parent(link.name, text) : std::move(text);
  request.mode = *mode;
  request.max_children = (*limits)->max_children;
  Drivers drivers{caller.agent, caller.execute};
  auto delivery =
      co_await message_detached(std::move(drivers), caller.run.session_id, conversation, std::move(request));
  if (!delivery) {
    if (auto refusal = engine::as_agent_refusal(delivery.error())) co_return rejected(refusal->code, refusal->reason);
    co_return std::move(delivery).error();
  }
  json::Object data;
  data["to"] = link.name;
  data["delivery"] = delivery->current_run ? "current_run" : "next_run";
  // Echoes what this call set; null means the call left the setting as it was, not that reporting
  // is off.
  data["report"] = report ? json::Value(*report) : json::Value(nullptr);
  data["note"] = kMessageNote;
  co_return succeeded(std::move(data));
}

// A "to" of "*" selects every child of the caller's session, and having none is then a success
// with an empty list. Any other value must equal a child's name.
ports::Task<Result<ToolResult>> stop_agents(Caller caller, agent_types::Invocation invocation) {
  const std::string to = arguments::text(invocation.arguments, "to");
  auto journal = caller.agent.journal();
  auto children = co_await journal->child_links(caller.run.session_id);
  if (!children) co_return std::move(children).error();
  const bool every = to == "*";
  json::Array stopped;
  bool matched = false;
  // One agent after the other: each stop is recorded before the next begins, and one that fails
  // leaves the ones before it stopped.
  for (const auto& child : *children) {
    if (!every && child.link.name != to) continue;
    matched = true;
    auto released = co_await journal->release_helpers(child.link.child_session);
    if (!released) co_return std::move(released).error();
    for (const auto& run_id : caller.agent.registry()->stop_agent(child.link.child_session)) {
      auto stop = co_await journal->request_stop(run_id);
      if (!stop) co_return std::move(stop).error();
    }
    // A child with nothing released is matched but not listed: if "*" meets A with one release and
    // B with none, the answer is ["A"], though B's runs were asked to stop too.
    if (!released->empty()) stopped.emplace_back(child.link.name);
  }
  if (!matched && !every) co_return rejected("agent_not_found", kAgentNotFoundText);
  json::Object data;
  data["stopped"] = std::move(stopped);
  data["note"] = kStopNote;
  co_return succeeded(std::move(data));
}

// The notice is recorded before any attempt to start the parent, so a failed start does not lose
// it.
ports::Task<Result<ToolResult>> notify_parent(Caller caller, agent_types::Invocation invocation) {
  std::string text = arguments::text(invocation.arguments, "text");
  if (!valid_text(text)) co_return rejected("invalid_arguments", kInvalidTextText);
  NoticeRequest request{invocation.id, caller.run.id, std::move(text)};
  auto journal = caller.agent.journal();
  auto delivery = co_await journal->record_report(std::move(request));
  if (!delivery) {
    if (auto refusal = engine::as_agent_refusal(delivery.error())) co_return rejected(refusal->code, refusal->reason);
    co_return std::move(delivery).error();
  }
  if (delivery->start_parent) {
    // A parent that cannot be started now reads the stored notice in its next run.
    auto started = co_await caller.agent.host()->start_run(*delivery->start_parent);
    (void)started;
  }
  auto link = co_await journal->link_of_child(caller.run.session_id);
  if (!link) co_return std::move(link).error();
  json::Object data;
  // Follows what the journal decided, not whether start_run succeeded, so it reads next_run even
  // after a failed start.
  data["delivery"] = delivery->start_parent ? "next_run" : "current_run";
  if (*link && (*link)->report) data["run_end"] = kRunEndText;
  co_return succeeded(std::move(data));
}

// Claims neither success nor refusal, so whoever reads the result must not take the agents as
// stopped or as still running.
ToolResult stop_uncertain() {
  json::Object data;
  data["reason"] = kStopUncertainText;
  ToolResult result;
  result.outcome = Outcome::uncertain;
  result.data = std::move(data);
  return result;
}

}  // namespace kovra::agent_core::agents
