// The journal of delegated device calls: the fingerprint schemes pinned by vectors, the admission
// checks in their order with no database work before them, replay and reconciliation, the
// accepted -> dispatching -> finished moves (each once), the capability guards, step progress and
// approvals, over a real state database.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/device_tools/device_admission.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/execute_operation.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "runtime/method_test_support.hpp"
#include "runtime/store_lock.hpp"

namespace kovra::runtime::device_tools {
namespace {

using agent_core::Outcome;
using agent_core::ToolResult;
using host_contract::DeviceExecute;

constexpr std::string_view kHost = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
constexpr std::string_view kId = "0b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b";

DeviceToolsProfile profile_of(std::uint64_t generation = 5) {
  DeviceToolsProfile profile;
  profile.actor = "account-1";
  profile.host = std::string(kHost);
  profile.generation = generation;
  profile.grant.revision = 7;
  return profile;
}

json::Value read_tool() { return json::Object{{"id", "read"}, {"version", 1}, {"description", "Read a file"},
                                              {"schema", json::Object{{"type", "object"}}}, {"effect", "read"},
                                              {"resources", json::Array{}}, {"timeout_ms", 30000},
                                              {"independent_read", false}}; }

// A request the profile above admits, its fingerprint computed under `scheme`.
DeviceExecute request_for(const json::Value& tool, json::Value arguments, std::optional<std::string> scheme = {}) {
  DeviceExecute request;
  request.id = std::string(kId);
  request.host_id = std::string(kHost);
  request.generation = 5;
  request.grant_revision = 7;
  request.cloud_run_id = "cr1";
  request.expires_at = "2030-01-01T00:00:00Z";
  request.tool = tool;
  request.arguments = std::move(arguments);
  request.fingerprint_scheme = std::move(scheme);
  request.fingerprint = fingerprint(request, kHost, 7).value();
  return request;
}

json::Value params_of(const DeviceExecute& r) {
  json::Object params{{"id", r.id}, {"host_id", r.host_id}, {"generation", r.generation},
                      {"grant_revision", r.grant_revision}, {"fingerprint", r.fingerprint}};
  if (r.cloud_run_id) params.emplace("cloud_run_id", *r.cloud_run_id);
  if (r.expires_at) params.emplace("expires_at", *r.expires_at);
  if (r.tool) params.emplace("tool", *r.tool);
  if (r.arguments) params.emplace("arguments", *r.arguments);
  if (r.fingerprint_scheme) params.emplace("fingerprint_scheme", *r.fingerprint_scheme);
  if (r.reconcile_only) params.emplace("reconcile_only", true);
  return params;
}

// The remote side's texts of one payload under both schemes, hashed by hand (sha256sum): floats in
// each scheme's number form, a control character and a quote escaped, and two names whose order
// differs between UTF-8 bytes (legacy) and UTF-16 units (JCS).
TEST(DeviceFingerprint, BothSchemesMatchTheirVectors) {
  DeviceExecute request;
  request.cloud_run_id = "cr1";
  request.tool = json::Object{{"id", "read"}, {"version", 1}};
  request.arguments = json::parse(R"({"path":"a.txt","n":1.0,"big":1e21,"small":1e-7,"half":0.5,)"
                                  R"("s":"q\"\n\u0001é","\ue000":1,"😀":2})")
                          .value();
  const std::string legacy_text =
      R"({"arguments":{"big":1e21,"half":0.5,"n":1.0,"path":"a.txt","s":"q\"\n\u0001é","small":1e-7,)"
      "\"\xee\x80\x80\":1,\"😀\":2},"
      R"("cloud_run_id":"cr1","grant_revision":7,"host_id":"h","tool":{"id":"read","version":1},"version":1})";
  EXPECT_EQ(sorted_compact(fingerprint_payload(request, "h", 7, false)), legacy_text);

  struct Case {
    std::optional<std::string> scheme;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "395dc0b95fc4a165013cdedf65dd81954a98f8604a39d079c90ecdeaa67ce44d"},
      {"legacy-json-sha256", "395dc0b95fc4a165013cdedf65dd81954a98f8604a39d079c90ecdeaa67ce44d"},
      // {"arguments":{"big":1e+21,"half":0.5,"n":1,...,"small":1e-7,"😀":2,"\ue000":1},...,
      //  "fingerprint_scheme":"jcs-sha256-v1",...}
      {"jcs-sha256-v1", "a6bc2fd1b91cbbdc33166124dac7f8ec8e49801ec86f72689e8558413b6aa698"},
      {"x", "device_fingerprint_scheme_unsupported"},
  };
  for (const auto& c : cases) {
    request.fingerprint_scheme = c.scheme;
    auto digest = fingerprint(request, "h", 7);
    EXPECT_EQ(digest ? *digest : digest.error().message, c.expected) << c.scheme.value_or("(absent)");
  }
  // Absent tool and arguments are written as null.
  DeviceExecute bare;
  bare.cloud_run_id = "cr1";
  EXPECT_EQ(sorted_compact(fingerprint_payload(bare, "h", 1, false)),
            R"({"arguments":null,"cloud_run_id":"cr1","grant_revision":1,"host_id":"h","tool":null,"version":1})");
}

TEST(DeviceFingerprint, ToolGroups) {
  EXPECT_EQ(group_of("browser_observe"), ToolGroup::browser);
  EXPECT_EQ(group_of("browser_action"), ToolGroup::browser);
  EXPECT_EQ(group_of("desktop_observe"), ToolGroup::computer);
  EXPECT_EQ(group_of("desktop_action"), ToolGroup::computer);
  EXPECT_EQ(group_of("exec"), ToolGroup::coding);
  EXPECT_EQ(group_of("browser"), ToolGroup::coding);
}

TEST(DeviceTimeText, ReadsRfc3339Strictly) {
  using namespace std::chrono;
  const auto at = [](std::string_view text) {
    auto read = time_text::parse_rfc3339(text);
    return read ? std::to_string(duration_cast<milliseconds>(read->time_since_epoch()).count()) : read.error().message;
  };
  EXPECT_EQ(at("1970-01-01T00:00:01Z"), "1000");
  EXPECT_EQ(at("1970-01-01t00:00:01.25z"), "1250");
  EXPECT_EQ(at("1970-01-01T01:00:00+01:00"), "0");
  EXPECT_EQ(at("1970-01-01 00:00:00-00:30"), "1800000");
  EXPECT_EQ(at("1970-01-01T00:00:00"), "premature end of input");
  EXPECT_EQ(at("1970-01-01T00:00:00Zx"), "trailing input");
  EXPECT_EQ(at("1970-02-30T00:00:00Z"), "input is out of range");
  EXPECT_EQ(at("tomorrow"), "input contains invalid characters");
  EXPECT_EQ(at("1970-01-01T00:00:00.Z"), "input contains invalid characters");
}

struct DeviceJournalFixture : testing::MethodFixture {
  DeviceJournalFixture() {
    state = std::make_shared<DeviceToolsState>();
    state->profile = profile_of();
  }

  OperationContext context() { return {services, state}; }

  std::string execute_text(json::Value params) {
    auto answer = runtime.block_on(execute(context(), std::move(params)));
    return answer ? json::to_string(*answer) : answer.error().message;
  }

  std::string reconcile_text(json::Value params) {
    auto answer = runtime.block_on(reconcile(context(), std::move(params)));
    return answer ? json::to_string(*answer) : answer.error().message;
  }

  std::uint64_t jobs() const { return services->store->jobs_run(); }

  template <class F>
  auto locked(F work) {
    auto guard = lock_for_test(*services->store);
    return work(guard);
  }

  std::vector<std::string> journal_rows() {
    return rows("SELECT id,state,owner,actor,result IS NULL FROM device_invocations ORDER BY rowid");
  }

  std::vector<std::string> events(std::string_view kind) {
    return rows("SELECT payload FROM runtime_events WHERE kind='" + std::string(kind) + "' ORDER BY sequence");
  }

  agent_types::Invocation invocation(std::string tool = "read", json::Value arguments = json::Object{}) {
    agent_types::Invocation call;
    call.id = std::string(kId);
    call.session_id = "";
    call.run_id = "cr1";
    call.tool.id = std::move(tool);
    call.tool.version = 1;
    call.arguments = std::move(arguments);
    call.grant_revision = 7;
    call.fingerprint = "f1";
    return call;
  }

  std::shared_ptr<DeviceJournal> journal(async::CancellationToken token = {}) {
    return std::make_shared<DeviceJournal>(services, state, Binding::of(profile_of()),
                                           agent_types::activity::Activity::with_params("use_device", {}), token);
  }

  std::string code_of(const Result<void>& done) {
    if (done) return "ok";
    if (auto refusal = agent_core::invocation::RejectedBeforeDispatch::from(done.error())) return refusal->code;
    return done.error().message;
  }

  std::shared_ptr<DeviceToolsState> state;
};

TEST(DeviceAdmission, RefusesInOrderBeforeAnyDatabaseWork) {
  DeviceJournalFixture f;
  struct Case {
    std::string name;
    std::function<void(DeviceExecute&, DeviceJournalFixture&)> spoil;
    std::string expected;
  };
  const auto unbind = [](DeviceJournalFixture& fx) { fx.state->profile.reset(); };
  const Case cases[] = {
      // Each spoils two things: the first check to fail names the earlier one.
      {"id", [&](DeviceExecute& r, DeviceJournalFixture& fx) { r.id = "nope"; unbind(fx); }, "Invalid invocation"},
      {"profile", [&](DeviceExecute& r, DeviceJournalFixture& fx) { r.cloud_run_id.reset(); unbind(fx); },
       "device_not_enabled"},
      {"generation", [](DeviceExecute& r, DeviceJournalFixture&) { r.generation = 6; r.cloud_run_id.reset(); },
       "device_scope_changed"},
      {"host", [](DeviceExecute& r, DeviceJournalFixture&) { r.host_id = std::string(kId); }, "device_scope_changed"},
      {"revision", [](DeviceExecute& r, DeviceJournalFixture&) { r.grant_revision = 6; }, "device_scope_changed"},
      {"cloud run", [](DeviceExecute& r, DeviceJournalFixture&) { r.cloud_run_id.reset(); r.expires_at.reset(); },
       "Missing Cloud run"},
      {"deadline", [](DeviceExecute& r, DeviceJournalFixture&) { r.expires_at.reset(); r.tool = json::Value(1); },
       "Missing deadline"},
      {"deadline text", [](DeviceExecute& r, DeviceJournalFixture&) { r.expires_at = "soon"; },
       "input contains invalid characters"},
      {"expired", [](DeviceExecute& r, DeviceJournalFixture&) {
         r.expires_at = "2020-01-01T00:00:00Z";
         r.tool = json::Value(1);
       }, "device_invocation_expired"},
      {"scheme", [](DeviceExecute& r, DeviceJournalFixture&) { r.fingerprint_scheme = "x"; r.fingerprint = "f"; },
       "device_fingerprint_scheme_unsupported"},
      {"fingerprint", [](DeviceExecute& r, DeviceJournalFixture&) { r.fingerprint = std::string(64, '0'); },
       "device_invocation_conflict"},
      {"arguments", [](DeviceExecute& r, DeviceJournalFixture&) { r.arguments = json::Object{{"path", "b"}}; },
       "device_invocation_conflict"},
  };
  for (const auto& c : cases) {
    f.state->profile = profile_of();
    auto request = request_for(read_tool(), json::Object{{"path", "a"}});
    c.spoil(request, f);
    const auto before = f.jobs();
    EXPECT_EQ(f.execute_text(params_of(request)), c.expected) << c.name;
    EXPECT_EQ(f.jobs(), before) << c.name << ": the database was reached";
  }
  // A tool that does not read fails with its reader's text, still before the database.
  f.state->profile = profile_of();
  auto request = request_for(json::Value(1), json::Object{});
  const auto before = f.jobs();
  EXPECT_NE(f.execute_text(params_of(request)), "device_invocation_conflict");
  EXPECT_EQ(f.jobs(), before);
  EXPECT_TRUE(f.journal_rows().empty());
  EXPECT_TRUE(f.events("device.tool.progress").empty());
}

TEST(DeviceAdmission, ReplaysRecordedCallsAndReconciles) {
  DeviceJournalFixture f;
  auto request = request_for(read_tool(), json::Object{{"path", "a.txt"}}, "jcs-sha256-v1");
  const auto params = params_of(request);
  auto scope = [&](std::string id) {
    return json::Object{{"id", id}, {"host_id", kHost}, {"generation", 5}, {"grant_revision", 7},
                        {"fingerprint", request.fingerprint}};
  };

  // Nothing recorded: a reconcile-only delivery answers uncertain, reconcile null.
  auto only = params.as_object();
  only["reconcile_only"] = true;
  const std::string uncertain = R"({"outcome":"uncertain","data":{"code":"device_outcome_requires_reconciliation"},)"
                                R"("evidence":null})";
  EXPECT_EQ(f.execute_text(only), uncertain);
  EXPECT_EQ(f.reconcile_text(scope(request.id)), "null");

  // Recorded while it runs, one step begun: a repeat answers uncertain with that step.
  auto call = f.invocation();
  call.id = request.id;
  call.fingerprint = request.fingerprint;
  call.tool = agent_types::ToolDefinition::from_value(read_tool()).value();
  call.arguments = *request.arguments;
  f.locked([&](store::Store::Locked& store) {
    auto& db = store.connection();
    EXPECT_TRUE(store::device_invocations::insert_accepted(
        db, {call.id, call.fingerprint, "account-1", "cr1", json::to_string(call.to_value()), "2026-01-01T00:00:00Z"}));
    EXPECT_TRUE(store::steps::begin(db, call.id, 0, json::Object{{"type", "read"}}));
    return 0;
  });
  const auto running = f.execute_text(params);
  EXPECT_NE(running.find(R"("outcome":"uncertain")"), std::string::npos) << running;
  EXPECT_NE(running.find("device_outcome_requires_reconciliation"), std::string::npos) << running;
  EXPECT_NE(running.find("step"), std::string::npos) << running;
  EXPECT_EQ(f.reconcile_text(scope(request.id)), "null");

  // Finished: every repeat and reconcile answer the stored result; the row does not change.
  ToolResult done;
  done.data = json::Object{{"content", "hello"}};
  done.evidence = nullptr;
  f.locked([&](store::Store::Locked& store) {
    auto& db = store.connection();
    EXPECT_TRUE(store::steps::finish(db, call.id, 0, json::Object{{"outcome", "succeeded"}}));
    EXPECT_TRUE(store::device_invocations::record_result(db, call.id, call.fingerprint, done.to_json()).value());
    return 0;
  });
  const auto first = f.execute_text(params);
  EXPECT_NE(first.find("hello"), std::string::npos) << first;
  EXPECT_EQ(f.execute_text(params), first);
  EXPECT_NE(f.reconcile_text(scope(request.id)).find("hello"), std::string::npos);
  EXPECT_NE(f.execute_text(only).find("hello"), std::string::npos);
  EXPECT_EQ(f.journal_rows(), std::vector<std::string>{std::string(kId) + "|finished|cr1|account-1|0"});

  // The same id under other content, or another actor, is a conflict; an unknown id reconciles null.
  auto other = request_for(read_tool(), json::Object{{"path", "b.txt"}}, "jcs-sha256-v1");
  EXPECT_EQ(f.execute_text(params_of(other)), "device_invocation_conflict");
  f.state->profile->actor = "account-2";
  EXPECT_EQ(f.execute_text(params), "device_invocation_conflict");
  f.state->profile = profile_of();
  EXPECT_EQ(f.reconcile_text(scope("1b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b")), "null");

  // Reconcile checks the scope: a bad id, no profile, an unbound one.
  EXPECT_EQ(f.reconcile_text(scope("x")), "Invalid invocation");
  f.state->profile = profile_of(0);
  EXPECT_EQ(f.reconcile_text(scope(request.id)), "device_scope_changed");
  EXPECT_EQ(f.execute_text(only), "device_scope_changed");
  f.state->profile.reset();
  EXPECT_EQ(f.reconcile_text(scope(request.id)), "device_not_enabled");
}

TEST(DeviceJournal, AdmitsDispatchesAndFinishesOnce) {
  DeviceJournalFixture f;
  auto journal = f.journal();
  auto call = f.invocation("exec", json::Object{{"command", "true"}});

  auto admitted = f.runtime.block_on(journal->admit(call));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_FALSE(*admitted);
  EXPECT_EQ(f.journal_rows(), std::vector<std::string>{std::string(kId) + "|accepted|cr1|account-1|1"});

  auto again = f.runtime.block_on(journal->admit(call));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->outcome, Outcome::uncertain);

  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "device_invocation_already_dispatched");
  EXPECT_EQ(f.rows("SELECT state FROM device_invocations"), std::vector<std::string>{"dispatching"});
  const auto executing = f.events("device.tool.progress");
  ASSERT_EQ(executing.size(), 1u);
  EXPECT_NE(executing[0].find(R"("phase":"executing")"), std::string::npos) << executing[0];
  EXPECT_NE(executing[0].find(R"("command":"true","path":null)"), std::string::npos) << executing[0];

  ToolResult result;
  result.data = json::Object{{"exit_code", 0}};
  result.evidence = nullptr;
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->finish(call, result))), "ok");
  ToolResult later = result;
  later.outcome = Outcome::failed;
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->finish(call, later))), "device_receipt_already_recorded");
  EXPECT_EQ(f.rows("SELECT state,result FROM device_invocations"),
            std::vector<std::string>{R"(finished|{"outcome":"succeeded","data":{"exit_code":0},"evidence":null})"});
  const auto progress = f.events("device.tool.progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_NE(progress[1].find(R"("phase":"finished","outcome":"succeeded","message":"Đã nhận kết quả exec")"),
            std::string::npos)
      << progress[1];

  // A repeat after the end answers the stored result; other content under the id is refused.
  auto replay = f.runtime.block_on(journal->admit(call));
  ASSERT_TRUE(replay && *replay);
  EXPECT_EQ((*replay)->data, result.data);
  auto conflicting = call;
  conflicting.fingerprint = "f2";
  EXPECT_EQ(f.runtime.block_on(journal->admit(conflicting)).error().message, "device_invocation_conflict");

  // A call refused before dispatch is finished from `accepted`.
  auto refused = call;
  refused.id = "2b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b";
  ASSERT_TRUE(f.runtime.block_on(journal->admit(refused)));
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->finish(refused, result))), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(refused))), "device_invocation_already_dispatched");
}

TEST(DeviceJournal, RefusesDispatchOutsideTheBindingOrTheCapability) {
  DeviceJournalFixture f;
  async::CancellationToken token;
  auto journal = f.journal(token);
  auto call = f.invocation("desktop_observe");
  ASSERT_TRUE(f.runtime.block_on(journal->admit(call)));

  f.locked([](store::Store::Locked& store) { return store.state().capabilities.computer = false; });
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "capability_disabled");
  f.locked([](store::Store::Locked& store) { return store.state().capabilities.computer = true; });

  f.state->profile->generation = 6;
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "tool_scope_changed");
  EXPECT_EQ(f.runtime.block_on(journal->admit(call)).error().message, "device_scope_changed");
  f.state->profile = profile_of();
  token.cancel();
  EXPECT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "cancelled_before_dispatch");
  EXPECT_EQ(f.runtime.block_on(journal->admit(call)).error().message, "device_invocation_cancelled");
  EXPECT_EQ(f.rows("SELECT state FROM device_invocations"), std::vector<std::string>{"accepted"});
  EXPECT_TRUE(f.events("device.tool.progress").empty());
}

TEST(DeviceStepJournal, ReportsStepsOfTheDispatchedCall) {
  DeviceJournalFixture f;
  auto journal = f.journal();
  auto steps = std::make_shared<DeviceStepJournal>(f.services, f.state);
  auto call = f.invocation("browser_action", json::Object{{"actions", json::Array{1, 2, 3}}});
  ASSERT_TRUE(f.runtime.block_on(journal->admit(call)));
  ASSERT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(call))), "ok");

  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->ready())), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(call.id, 0, json::Object{{"type", "click"}}))), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->finish_step(
                call.id, 0, json::Object{{"result", json::Object{{"verified", true}}}}))),
            "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(call.id, 1, json::Object{{"type", "type"}}))), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->finish_step(
                call.id, 1, json::Object{{"result", json::Object{{"verified", "true"}}}}))),
            "ok");
  const auto progress = f.events("device.tool.progress");
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_NE(progress[1].find(R"("step":1,"total":3,"phase":"executing")"), std::string::npos) << progress[1];
  EXPECT_NE(progress[1].find(R"("message":"Đang thao tác trên thiết bị · 1/3")"), std::string::npos);
  EXPECT_NE(progress[2].find(R"("phase":"verified")"), std::string::npos) << progress[2];
  EXPECT_NE(progress[4].find(R"("step":2,"total":3,"phase":"reported")"), std::string::npos) << progress[4];

  // Switching the browser off and on since the dispatch stops the next step before it is begun.
  f.locked([](store::Store::Locked& store) { return store.state().browser_changes += 2; });
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(call.id, 2, json::Object{}))), "capability_changed");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->ready())), "capability_changed");
  f.locked([](store::Store::Locked& store) { return store.state().browser_changes -= 2; });

  // Once the slot no longer holds the call, its progress cannot be told: a begun step fails with
  // that, while a step already carried out stands.
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(call.id, 2, json::Object{}))), "ok");
  {
    std::lock_guard slot(f.state->dispatched_lock);
    f.state->dispatched.reset();
  }
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->finish_step(call.id, 2, json::Object{{"outcome", "succeeded"}}))),
            "ok");
  EXPECT_EQ(f.rows("SELECT state FROM action_steps WHERE step_index=2"), std::vector<std::string>{"recorded"});
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(call.id, 3, json::Object{}))),
            std::string(agent_core::invocation::JournalUnavailable::kMessage));
  EXPECT_EQ(f.events("device.tool.progress").size(), 6u);

  // Without `actions` the step message has no total.
  auto single = f.invocation("desktop_observe");
  single.id = "3b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b";
  ASSERT_TRUE(f.runtime.block_on(journal->admit(single)));
  ASSERT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(single))), "ok");
  EXPECT_EQ(f.code_of(f.runtime.block_on(steps->begin_step(single.id, 0, json::Object{}))), "ok");
  EXPECT_NE(f.events("device.tool.progress")
                .back()
                .find(R"("step":1,"total":null,"phase":"executing","activity":{"kind":"use_device","phase":"running",)"
                      R"("params":{}},)"
                      R"("message":"Đang thao tác trên thiết bị · 1"})"),
            std::string::npos)
      << f.events("device.tool.progress").back();
}

TEST(DeviceApprover, WaitsForTheRemoteAnswer) {
  DeviceJournalFixture f;
  auto call = f.invocation("write", json::Object{{"path", "a.txt"}});
  auto answer_with = [&](std::optional<services::ApprovalAnswer> answer, async::CancellationToken token,
                         bool let_go = false) {
    auto approver = std::make_shared<DeviceApprover>(f.services, f.state, Binding::of(profile_of()));
    auto waiting = async::spawn(f.runtime.executor(), approver->request_approval(call, "Writes a file", token));
    // The question takes the approvals' lock to register its waiter, so the look leaves it free
    // between looks (held across the pause, it kept a question on a busy machine from registering
    // for seconds). A question never asked ends the wait below by the token, so the case fails
    // instead of hanging.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(f.state->approvals_lock);
        if (!f.state->approvals.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::shared_ptr<services::AnswerSlot> slot;
    {
      std::lock_guard lock(f.state->approvals_lock);
      if (auto found = f.state->approvals.find(call.id); found != f.state->approvals.end()) slot = found->second;
    }
    EXPECT_TRUE(slot);
    // A call whose token ends its wait leaves the question to finish on its own, and lets its
    // approver go meanwhile.
    if (let_go) approver.reset();
    if (answer && slot) slot->send(*answer);
    if (!answer || !slot) token.cancel();
    auto decided = std::move(*waiting.join_blocking()).value();
    std::lock_guard lock(f.state->approvals_lock);
    EXPECT_TRUE(f.state->approvals.empty());
    return decided ? std::string(*decided ? "true" : "false") : decided.error().message;
  };
  EXPECT_EQ(answer_with(services::ApprovalAnswer::approved_once, {}), "true");
  EXPECT_EQ(answer_with(services::ApprovalAnswer::rejected, {}), "false");
  EXPECT_EQ(answer_with(std::nullopt, {}), "device_invocation_cancelled");
  EXPECT_EQ(answer_with(std::nullopt, {}, true), "device_invocation_cancelled");
  const auto asked = f.events("device.approval.required");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], std::string(R"({"invocation_id":")") + std::string(kId) +
                          R"(","fingerprint":"f1","grant_revision":7,"action":{"tool":"write","arguments":)"
                          R"({"path":"a.txt"}},"reason":"Writes a file"})");
}

TEST(DeviceJournal, SettlesTheCallsALastProcessLeftOpen) {
  DeviceJournalFixture f;
  auto journal = f.journal();
  auto dispatched = f.invocation("exec", json::Object{{"command", "sleep 30"}});
  dispatched.tool.effect = agent_types::Effect::write;
  auto accepted = dispatched;
  accepted.id = "4b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b";
  auto finished = dispatched;
  finished.id = "5b7e6a52-8c1d-4f3e-9a2b-5c4d3e2f1a0b";
  for (const auto& call : {dispatched, accepted, finished}) ASSERT_TRUE(f.runtime.block_on(journal->admit(call)));
  ASSERT_EQ(f.code_of(f.runtime.block_on(journal->dispatch(dispatched))), "ok");
  ToolResult done;
  done.data = json::Object{{"exit_code", 0}};
  done.evidence = nullptr;
  ASSERT_EQ(f.code_of(f.runtime.block_on(journal->finish(finished, done))), "ok");

  for (int start = 0; start < 2; ++start) {
    auto settled = f.locked([](store::Store::Locked& store) { return settle_interrupted(store); });
    ASSERT_TRUE(settled) << settled.error().message;
  }
  EXPECT_EQ(f.rows("SELECT state,json_extract(result,'$.outcome'),json_extract(result,'$.data.code') "
                   "FROM device_invocations ORDER BY rowid"),
            (std::vector<std::string>{"finished|uncertain|device_outcome_requires_reconciliation",
                                      "finished|rejected|interrupted_before_dispatch", "finished|succeeded|<null>"}));
  // The settled answer is what a repeat now replays.
  auto replay = f.runtime.block_on(journal->admit(dispatched));
  ASSERT_TRUE(replay && *replay);
  EXPECT_EQ((*replay)->outcome, Outcome::uncertain);
}

TEST(DeviceJournalReads, LookBackAtTheActorsCalls) {
  DeviceJournalFixture f;
  auto journal = f.journal();
  const auto failure = rpc::observation_failure("device_consent_timeout", "desktop", "T", "M", "D");
  const auto setup = setup_failure_result(failure);
  ASSERT_TRUE(setup);
  EXPECT_EQ(json::to_string(setup->to_value()),
            R"({"outcome":"rejected","data":{"code":"device_consent_timeout","source":"desktop","title":"T",)"
            R"("message":"M","detail":"D","executed":false,"stage":"native_setup"},"evidence":null})");
  EXPECT_FALSE(setup_failure_result(Error::coded("other")));

  auto reads = [&] {
    auto found = f.runtime.block_on(native_setup_failure(f.services, "account-1", "cr1"));
    auto used = f.runtime.block_on(used_desktop_tools(f.services, "account-1", "cr1"));
    return std::string(found && *found ? "setup" : "none") + "/" + (used && *used ? "desktop" : "no desktop");
  };
  EXPECT_EQ(reads(), "none/no desktop");
  auto observe = f.invocation("desktop_observe");
  ASSERT_TRUE(f.runtime.block_on(journal->admit(observe)));
  ASSERT_TRUE(f.runtime.block_on(journal->finish(observe, *setup)));
  EXPECT_EQ(reads(), "setup/desktop");
  EXPECT_EQ(f.runtime.block_on(native_setup_failure(f.services, "account-2", "cr1")).value(), std::nullopt);
}

}  // namespace
}  // namespace kovra::runtime::device_tools
