// The run host's recovery context over a real state database: the conversation's open work and
// recent actions, and the device description only for a model that may use tools.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using store::testing::open_state;
using store::testing::TempDir;

// Starts a real run, gives it one unsettled and one finished action, and asks the host for the
// recovery context under different tool and grant settings. The stored state stays the same for
// all rows, so only the devices part or the outcome may differ.
TEST(RuntimeHostRecovery, ContextHoldsOpenWorkRecentActionsAndDevices) {
  TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
  auto subsystems = program::assemble_subsystems(services, runtime.executor());

  agent_types::settings::Settings settings;
  settings.model = "m1";
  protocol::Permissions permissions;
  permissions.version = 3;
  permissions.revision = 5;
  permissions.desktop = true;
  store::StartedRun run;
  {
    // The lock lasts only for this block, so it is released before the host, which works on the
    // same store, is asked for its context.
    auto locked = lock_for_test(*services->store);
    store::RunOptions options{settings, json::Codec<protocol::Permissions>::to_value(permissions), json::Object(),
                              false};
    // No conversation is passed in, so the ids used later must come from the returned run.
    auto started = store::start_run(locked, std::nullopt, "req-1", "fp", "Tidy the folder", options, {});
    ASSERT_TRUE(started) << started.error().message;
    run = *started;
    // Both actions have the same driver and kind and differ in status: 'uncertain' puts a1 among
    // the open work, 'completed' puts a2 among the recent actions.
    ASSERT_TRUE(locked.connection().exec(
        "INSERT INTO actions VALUES('a1','" + run.run_id + R"(','{"driver":"shell","kind":"command"}','uncertain',)" +
        "NULL,'x'),('a2','" + run.run_id + R"(','{"driver":"shell","kind":"command"}','completed',NULL,'x'))"));
  }
  auto host = std::make_shared<RuntimeHost>(services, subsystems->mcp, subsystems->studios, run.conversation_id,
                                            run.run_id, nullptr);
  agent_core::ports::RunRecord record;
  record.id = run.run_id;
  record.session_id = run.conversation_id;

  agent_types::Grant grant;
  grant.revision = 5;
  grant.scope = json::Codec<protocol::Permissions>::to_value(permissions);
  agent_types::Grant unreadable;
  // A plain string cannot be decoded as permissions, which need an object.
  unreadable.scope = json::Value("not a grant");

  struct Case {
    bool tools;
    bool readable_grant;
    // Not the same as "{}", which stands for a context that succeeds with no device description.
    std::string devices;  // empty: the context fails
  };
  // Without tools the grant does not matter, so even the unreadable one gives "{}". With tools an
  // unreadable grant fails the whole context instead of just emptying the devices. In the last row
  // the grant allows the desktop, so desktop_control_permitted is true, yet desktop_available
  // stays false because nothing is connected or supported here.
  const std::vector<Case> cases = {
      {false, true, "{}"},
      {false, false, "{}"},
      {true, false, ""},
      {true, true,
       R"({"browser_readiness":{"transport_connected":false,"tab_authorized":null,"tab_id":null,)"
       R"("session_generation":0,"revision":0},"browser_connection_live_check":"on_use","browser_enabled":true,)"
       R"("computer_enabled":true,"model_supports_vision":true,"desktop_visual_observation":true,)"
       R"("desktop_semantic_observation":false,"desktop_scope":null,"desktop_session_generation":null,)"
       R"("grant_revision":5,"desktop_connected":false,"desktop_supported":false,"desktop_task_allowed":true,)"
       R"("desktop_control_permitted":true,"desktop_available":false,"desktop_can_request_consent":false,)"
       R"("desktop_requirements":["supported_platform"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tools ? "tools" : "no tools") + (c.readable_grant ? "" : ", unreadable grant"));
    // Works on a copy, so no row inherits the flags of the one before.
    auto with_tools = settings;
    with_tools.supports_tools = c.tools;
    with_tools.supports_vision = true;
    auto context = runtime.block_on(host->recovery_context(record, with_tools, c.readable_grant ? grant : unreadable));
    if (c.devices.empty()) {
      EXPECT_FALSE(context);
      continue;
    }
    ASSERT_TRUE(context) << context.error().message;
    const auto& object = context->as_object();
    ASSERT_EQ(object.size(), 3u);
    // The members are walked by position, so their order is part of what is checked: current,
    // recent_actions, devices.
    auto member = object.begin();
    EXPECT_EQ(member->key(), "current");
    // One entry proves that the completed a2 is not listed as open work.
    EXPECT_EQ(member->value().at("actions").as_array().size(), 1u);
    EXPECT_EQ(member->value().at("actions").as_array()[0].at("action_id"), "a1");
    ++member;
    EXPECT_EQ(member->key(), "recent_actions");
    // The uncertain a1 must not appear here. The id is called action_ref in this list but
    // action_id under current, and a missing resource is written as null.
    EXPECT_EQ(json::to_string(member->value()),
              R"([{"action_ref":"a2","status":"completed","driver":"shell","kind":"command","resource":null}])");
    ++member;
    EXPECT_EQ(member->key(), "devices");
    EXPECT_EQ(json::to_string(member->value()), c.devices);
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
