/*
 * Checks how a run takes up input that arrives while it works: steering text, a new model, a new
 * grant, and for a helper the grant inherited from its parent. The tests put input into a
 * FakeJournal, from which check_task_inputs updates the caller's settings and grant.
 * check_inherited_grant looks at the parent's pending grant, and when the scope to inherit differs
 * it queues a grant for the child and applies it at once. The Agent holds the fakes it was built
 * with, so a test that replaces one must build the agent again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/task_inputs.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::engine {
namespace {

using agent_types::Effect;
using agent_types::Invocation;

// GoogleTest makes a new fixture for each test, but the table tests run many cases in one fixture
// and reset by hand what a case changes. run is declared before settings and grant because both
// are copied from it. The checks change the copies, and the tables restore them from run.input.
class TaskInputsTest : public ::testing::Test {
 public:
  async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  ports::RunRecord run = fakes::run_record();
  Settings settings = run.input.settings;
  Grant grant = run.input.grant;  // revision 1, principal "person", scope {}
  std::optional<Agent> agent;
  const Invocation inv = fakes::invocation(fakes::definition("edit"));

  void SetUp() override {
    // The agent takes the fakes as they are at this moment. Once journal or host points to a new
    // object SetUp must run again, or the agent would go on with the old one; emplace then
    // replaces the earlier agent.
    auto made = Agent::create(journal, std::make_shared<fakes::FakeModel>(), policy, {});
    ASSERT_TRUE(made);
    agent.emplace(std::move(*made));
    agent->set_host(host);
  }

  // settings and grant are passed to be updated: after an applied input these members hold the new
  // values.
  Result<bool> check() { return fakes::run(runtime, check_task_inputs(*agent, run, settings, grant)); }
  // "changed", "unchanged" or the failure's message.
  std::string checked() {
    auto r = check();
    return r ? (*r ? "changed" : "unchanged") : r.error().message;
  }
  Result<InheritedGrant> inherited() {
    return fakes::run(runtime, check_inherited_grant(*agent, run, inv, settings, grant));
  }

  void queue_grant(std::uint64_t revision, std::string principal, json::Value scope = json::Object()) {
    // Queued in serialized form, so the check has to parse it. A malformed value can therefore be
    // queued in its place, as one case below does.
    journal->queue("run-1", "grant", Grant{revision, std::move(principal), std::move(scope)}.to_value());
  }

  // Makes session-1 a child of parent-session. With a null scope the child has no limit of its own
  // and inherits the parent's scope as it is; with a scope the inherited one is narrowed.
  void link(agent_types::agents::AgentKind kind, json::Value scope = nullptr,
            std::optional<std::string> named_agent = std::nullopt) {
    ports::AgentLink l;
    l.child_session = "session-1";
    l.parent_session = "parent-session";
    l.parent_run = "parent-run";
    l.kind = kind;
    l.depth = 1;
    l.scope = std::move(scope);
    l.agent = std::move(named_agent);
    journal->links["session-1"] = l;
  }
};

TEST_F(TaskInputsTest, ASteerIsTakenOnce) {
  // Taking an input uses it up. Otherwise the same steer would count as a change at each later
  // check.
  journal->queue("run-1", "steer", "look at the tests first");
  EXPECT_EQ(checked(), "changed");
  EXPECT_EQ(checked(), "unchanged");
}

TEST_F(TaskInputsTest, QueuedModelsAndGrants) {
  struct Case {
    const char* name;
    std::function<void(TaskInputsTest&)> queue;
    // An empty string also stands for a failure, but one whose message is not compared.
    const char* error;  // nullptr: applied
    std::uint64_t revision;
  };
  // Revisions must go forward under the same principal: 2 and then 3 take the grant from 1 to 3
  // within one check. In the opposite order the check fails and the grant stays at 1, so a failed
  // check leaves nothing half applied.
  const Case cases[] = {
      {"two grants in order",
       [](TaskInputsTest& t) {
         t.queue_grant(2, "person");
         t.queue_grant(3, "person");
       },
       nullptr, 3},
      {"two grants in the opposite order",
       [](TaskInputsTest& t) {
         t.queue_grant(3, "person");
         t.queue_grant(2, "person");
       },
       "Invalid grant revision/principal", 1},
      {"another principal", [](TaskInputsTest& t) { t.queue_grant(2, "someone else"); },
       "Invalid grant revision/principal", 1},
      {"the same revision", [](TaskInputsTest& t) { t.queue_grant(1, "person"); }, "Invalid grant revision/principal",
       1},
      {"a grant that is no grant",
       [](TaskInputsTest& t) {
         // Lacks the principal, so parsing fails before the rule on revision and principal is
         // reached.
         t.journal->queue("run-1", "grant", json::Object{{"revision", 2}});
       },
       "missing field `principal` at $", 1},
      {"a model that is no settings", [](TaskInputsTest& t) { t.journal->queue("run-1", "model", "gpt"); }, "", 1},
      {"a model that does not validate",
       [](TaskInputsTest& t) {
         auto bad = t.settings;
         // Well-formed settings whose numbers do not go together: 900 for output leaves 100 of the
         // 1000 for everything else.
         bad.context_window = 1000;
         bad.max_output_tokens = 900;
         t.journal->queue("run-1", "model", bad.to_value());
       },
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Input left over from one case must not reach the next, so each gets an empty journal, and
    // SetUp hands it to the agent.
    journal = std::make_shared<fakes::FakeJournal>();
    SetUp();
    grant = run.input.grant;
    settings = run.input.settings;
    c.queue(*this);
    auto result = check();
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(*result);
    } else {
      ASSERT_FALSE(result);
      if (*c.error != '\0') {
        EXPECT_EQ(result.error().message, c.error);
      }
    }
    EXPECT_EQ(grant.revision, c.revision);
  }
}

TEST_F(TaskInputsTest, AModelInputIsAppliedBeforeAGrantInput) {
  // Queued first and still applied second: arrival order counts among grants, but not between a
  // grant and a model.
  queue_grant(2, "person");
  auto next = settings;
  next.model = "other-model";
  journal->queue("run-1", "model", next.to_value());
  EXPECT_EQ(checked(), "changed");
  EXPECT_EQ(settings.model, "other-model");
  EXPECT_EQ(grant.revision, 2u);
  // The host is told of both changes, in the order in which they are applied.
  EXPECT_EQ(host->log, (std::vector<std::string>{"hand_over_model", "grant_changed"}));
}

TEST_F(TaskInputsTest, InheritedGrantOfAHelper) {
  using agent_types::agents::AgentKind;
  struct Case {
    const char* name;
    std::function<void(TaskInputsTest&)> arrange;
    // The value unchanged covers both a child that needs no check and a scope that is already
    // equal.
    std::optional<InheritedGrant> outcome;  // nullopt: an error
    const char* error;
    std::vector<std::string> queued;
  };
  // The child starts at revision 1 with an empty scope unless arrange sets another. The pending
  // parent grants have revision 5, so a revision copied from the parent would show in the checks
  // after the call.
  const Case cases[] = {
      {"no link", [](TaskInputsTest&) {}, InheritedGrant::unchanged, nullptr, {}},
      {"conversation child is never checked",
       [](TaskInputsTest& t) {
         t.link(AgentKind::conversation, json::Object{{"files", "ro"}});
         // These scopes would change the grant of a helper, so the kind of the link alone decides
         // here.
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object{{"files", "rw"}}};
       },
       InheritedGrant::unchanged, nullptr, {}},
      {"parent without a pending grant",
       [](TaskInputsTest& t) { t.link(AgentKind::helper, json::Object{{"files", "ro"}}); }, InheritedGrant::unchanged,
       nullptr, {}},
      {"the same scope",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper);
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object()};
       },
       InheritedGrant::unchanged, nullptr, {}},
      {"the same scope with its members in another order",
       [](TaskInputsTest& t) {
         // Scopes are compared as JSON values, for which the order of the members does not count.
         t.grant.scope = json::Object{{"files", "ro"}, {"mcp", "all"}};
         t.link(AgentKind::helper);
         t.journal->pending_grants["parent-session"] =
             Grant{5, "person", json::Object{{"mcp", "all"}, {"files", "ro"}}};
       },
       InheritedGrant::unchanged, nullptr, {}},
      {"a narrower scope is queued and applied",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper, json::Object{{"files", "ro"}});
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object{{"files", "rw"}}};
       },
       InheritedGrant::changed, nullptr, {"inv-1:grant"}},
      {"an integer and a float are different scopes",
       [](TaskInputsTest& t) {
         // The type of a number does count: 1200 and 1200.0 are equal in amount but differ as
         // scopes, so a new grant is queued.
         t.grant.scope = json::Object{{"timeout", 1200}};
         t.link(AgentKind::helper);
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object{{"timeout", 1200.0}}};
       },
       InheritedGrant::changed, nullptr, {"inv-1:grant"}},
      {"another principal",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper);
         t.journal->pending_grants["parent-session"] = Grant{5, "intruder", json::Object()};
       },
       std::nullopt, "agent_grant_invalid", {}},
      {"a named agent the parent may no longer use",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper, nullptr, "writer");
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object()};
         // With a parent run on record the named agent is checked. arrange sets no
         // grant_for_agent, so the child is refused even though the scopes are equal.
         t.journal->latest_runs["parent-session"] = fakes::run_record("parent-run", "parent-session");
       },
       std::nullopt, "agent_not_available: The parent may no longer give work to that agent.", {}},
      {"a named agent without a parent run is not checked",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper, nullptr, "writer");
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object()};
       },
       InheritedGrant::unchanged, nullptr, {}},
      {"a named agent's grant is inherited as it is without a scope",
       [](TaskInputsTest& t) {
         t.link(AgentKind::helper, nullptr, "writer");
         t.journal->pending_grants["parent-session"] = Grant{5, "person", json::Object()};
         t.journal->latest_runs["parent-session"] = fakes::run_record("parent-run", "parent-session");
         // The host's grant takes the place of the parent's pending one, so the scope to inherit
         // is the one with mcp and not the empty one.
         t.host->grant_for_agent = Grant{7, "person", json::Object{{"mcp", "all"}}};
       },
       InheritedGrant::changed, nullptr, {"inv-1:grant"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal = std::make_shared<fakes::FakeJournal>();
    // Renewed along with the journal, because a grant_for_agent set by one case would change the
    // answer in another.
    host = std::make_shared<fakes::FakeHost>();
    SetUp();
    grant = run.input.grant;
    c.arrange(*this);
    // Copied after arrange, since some cases set the child's scope there.
    const Grant before = grant;
    auto result = inherited();
    if (c.outcome) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.outcome);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
    // Nothing may be queued when the grant stays as it is or the check fails.
    EXPECT_EQ(journal->queued_log, c.queued);
    // Neither the parent's revision 5 nor the host's 7 is taken over: the child goes from 1 to 2.
    if (c.outcome == InheritedGrant::changed) {
      // Applied at once: one revision forward, same principal, the inherited scope.
      EXPECT_EQ(grant.revision, before.revision + 1);
      EXPECT_EQ(grant.principal, before.principal);
      EXPECT_NE(grant.scope, before.scope);
    } else {
      EXPECT_EQ(grant, before);
    }
  }
}

TEST_F(TaskInputsTest, AnAgentRefusalKeepsItsCodeAndReason) {
  const agent_types::agents::AgentRefusal refusal{"agent_not_available",
                                                  "The parent may no longer give work to that agent."};
  // The refusal travels as a plain Error and must come back equal, so code that passes errors
  // along loses neither the code nor the reason.
  const Error error = agent_refusal(refusal);
  EXPECT_EQ(error.code, "agent_not_available");
  EXPECT_EQ(as_agent_refusal(error), refusal);
  // The code alone is not enough: an Error made with coded() is not taken for a refusal even when
  // its code is the same.
  EXPECT_FALSE(as_agent_refusal(Error::coded("agent_not_available", "plain")));
}

}  // namespace
}  // namespace kovra::agent_core::engine
