#pragma once
// A conversation that starts child agents, over the in-memory ports: the caller's run, a policy
// that narrows grants by their "write" places, a host that allows agents, and a run executor
// that records the child runs it is given and ends them as the test says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::agents::testing {

inline Error refusal(std::string code, std::string reason) {
  return engine::agent_refusal({std::move(code), std::move(reason)});
}

inline std::vector<std::string> places(const agent_types::Grant& grant) {
  std::vector<std::string> out;
  if (const auto* scope = grant.scope.if_object()) {
    if (const auto* write = scope->if_contains("write"); write && write->is_array()) {
      for (const auto& place : write->get_array()) out.emplace_back(place.get_string());
    }
  }
  return out;
}

// Narrowing keeps the principal and takes the scope's places, each of which must lie inside one
// of the base grant's; anything wider is refused as the runtime's policy refuses it.
class NarrowingPolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return 0; }
  ports::Task<Result<ports::PolicyDecision>> authorize(agent_types::ToolDefinition, agent_types::Grant) override {
    co_return ports::PolicyDecision::allowed();
  }
  json::Value describe(const agent_types::Grant& grant) const override { return grant.to_value(); }
  ports::Task<Result<agent_types::Grant>> narrow_grant(agent_types::Grant grant, json::Value scope) override {
    if (scope.is_null()) co_return grant;
    agent_types::Grant narrowed = grant;
    narrowed.scope = scope;
    for (const auto& place : places(narrowed)) {
      bool inside = false;
      for (const auto& base : places(grant)) inside = inside || place.rfind(base, 0) == 0;
      if (!inside) co_return refusal("agent_scope_invalid", "The scope is wider than the task's.");
    }
    co_return narrowed;
  }
  ports::Task<Result<std::vector<std::string>>> write_scope(agent_types::Grant grant) override {
    co_return places(grant);
  }
};

inline agent_types::Grant grant_writing(std::vector<std::string> where, std::string principal = "person") {
  agent_types::Grant grant;
  grant.revision = 1;
  grant.principal = std::move(principal);
  json::Array write;
  for (auto& place : where) write.emplace_back(place);
  grant.scope = json::Object{{"write", std::move(write)}};
  return grant;
}

class AgentWorld : public ::testing::Test {
 public:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  std::shared_ptr<NarrowingPolicy> policy = std::make_shared<NarrowingPolicy>();
  std::optional<engine::Agent> agent;
  ports::RunRecord parent_run = fakes::run_record("parent-run", "session-1");

  // The child runs handed to the executor, by run id, and how each ends: by default the run
  // records its end ("completed") and, as the run loop does, asks for its child to be driven.
  std::mutex mutex;
  std::vector<std::string> executed;
  std::function<ports::Task<Result<void>>(engine::RunControl)> on_run;

  void SetUp() override {
    auto made = engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(), policy, {});
    ASSERT_TRUE(made) << made.error().message;
    agent.emplace(std::move(*made));
    agent->set_host(host);
    parent_run.input.grant = grant_writing({"/work"});
    parent_run.input.system = "You help.";
    parent_run.input.facts = "facts";
    journal->add_run(parent_run);
    journal->latest_runs[parent_run.session_id] = parent_run;
    host->limits = ports::AgentLimits{1, 4, true, false};
  }

  void TearDown() override { settle(); }

  RunExecutor executor() {
    return [this](engine::Agent child_agent, engine::RunControl control) -> ports::Task<Result<void>> {
      {
        std::lock_guard lock(mutex);
        executed.push_back(control.run_id);
      }
      if (on_run) co_return co_await on_run(control);
      co_return co_await end_run(child_agent, control.run_id);
    };
  }

  // What the run loop does at a run's end: the run records its status, its parent is woken, and
  // the child's driver is asked to look at the inbox again.
  ports::Task<Result<void>> end_run(engine::Agent child_agent, std::string run_id, std::string status = "completed") {
    auto executor = co_await boost::asio::this_coro::executor;
    auto ended = co_await child_agent.journal()->run_status(run_id, status, std::nullopt);
    if (!ended) co_return ended;
    co_await engine::wake_parent(child_agent, run_id);
    auto run = co_await child_agent.journal()->load_run(run_id);
    if (!run) co_return ok();
    auto link = co_await child_agent.journal()->link_of_child(run->session_id);
    if (link && *link) {
      drive(Drivers{child_agent, this->executor()}, executor, (*link)->parent_session, run->session_id,
            (*link)->kind == agent_types::agents::AgentKind::conversation);
    }
    co_return ok();
  }

  Caller caller(agent_types::Grant grant) {
    return Caller{*agent, parent_run, parent_run.input.settings, std::move(grant), executor()};
  }
  Caller caller() { return caller(parent_run.input.grant); }

  Result<ToolResult> call(std::string_view tool, json::Value arguments, std::string invocation_id = "inv-1") {
    return call_as(caller(), tool, std::move(arguments), std::move(invocation_id));
  }

  Result<ToolResult> call_as(Caller who, std::string_view tool, json::Value arguments, std::string invocation_id) {
    auto object = std::make_shared<AgentTools>(std::move(who), std::string(tool));
    auto invocation = fakes::invocation(object->definition(), std::move(arguments), std::move(invocation_id));
    invocation.session_id = parent_run.session_id;
    invocation.run_id = parent_run.id;
    ports::ExecuteContext context{async::CancellationToken(), nullptr, async::OutputGate()};
    return fakes::run(runtime, object->execute(std::move(invocation), std::move(context)));
  }

  // Waits until the detached driver loops have let go of every child.
  void settle() {
    for (int i = 0; i < 500; ++i) {
      if (quiet()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "child drivers did not end";
  }

  // A driver holds its registry record until it ends. The look must not use drive: on a running
  // driver that asks for one more pass.
  bool quiet() {
    std::vector<std::string> children;
    {
      std::lock_guard lock(journal->mutex);
      for (const auto& [child, link] : journal->links) children.push_back(child);
    }
    return std::none_of(children.begin(), children.end(),
                        [&](const std::string& child) { return agent->registry()->driving(child); });
  }

  std::vector<std::string> host_log() {
    std::lock_guard lock(host->mutex);
    return host->log;
  }
};

}  // namespace kovra::agent_core::agents::testing
