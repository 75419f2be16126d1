// The run host over a real state database: the files tools of the grant's back ends and the
// policy that asks the person before a change, device admission between two runs, the run's
// maintenance flag, the model handover, and the readers of stored limits and requested models.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using services::AdmissionKey;

using agent_core::ports::PolicyDecision;
using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

// Builds the services and subsystems over a temporary database, and gives the tests short ways to
// start a run, make a host for it, run a task to its end and query the tables. Members are built
// in the order written and destroyed in reverse, so the runtime outlives the services that use its
// executors, and the directory goes last.
struct HostWorld {
  TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  std::shared_ptr<services::RuntimeServices> services =
      program::assemble_services({{},
                                  runtime.blocking_executor(),
                                  runtime.executor(),
                                  std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
  std::shared_ptr<const session::Subsystems> subsystems = program::assemble_subsystems(services, runtime.executor());
  // The same device table that the hosts admit calls against, so a test can hold a folder on
  // behalf of another run.
  std::shared_ptr<services::DeviceResources> devices = services->hosting->devices;
  std::filesystem::path folder;

  // The folder has to exist on disk: a grant change naming a folder that cannot be opened is
  // refused.
  HostWorld() {
    folder = dir / "work";
    std::filesystem::create_directories(folder);
  }

  // Revision 1 is the starting point, and tests that change the grant count up from it. Without a
  // folder the workspace stays unset, which differs from an empty path.
  protocol::Permissions grant(protocol::PermissionMode mode, bool with_folder = true) const {
    protocol::Permissions p;
    p.version = 3;
    p.revision = 1;
    p.mode = mode;
    if (with_folder) p.workspace = folder.string();
    return p;
  }

  // The engine's grant carries the permissions as JSON in its scope. The revision then stands both
  // there and in the grant's own field, and taking both from the same value keeps them equal.
  static agent_types::Grant engine_grant(const protocol::Permissions& p) {
    agent_types::Grant g;
    g.revision = p.revision;
    g.principal = "desktop";
    g.scope = json::Codec<protocol::Permissions>::to_value(p);
    return g;
  }

  // Static, so that record_of can use the same settings without a world at hand.
  static agent_types::settings::Settings settings() {
    agent_types::settings::Settings s;
    s.model = "m1";
    s.supports_tools = true;
    return s;
  }

  // Takes the store's lock for this call only, so it is free again when the host's operations need
  // it. Runs of one world need different request strings. A failure throws because the function
  // returns a value.
  store::StartedRun start(const std::string& request, const protocol::Permissions& p, bool maintenance = false) {
    auto guard = lock_for_test(*services->store);
    store::RunOptions options{settings(), json::Codec<protocol::Permissions>::to_value(p), json::Object(), maintenance};
    auto started = store::start_run(guard, std::nullopt, request, "fp", "Tidy the folder", options, {});
    if (!started) throw std::runtime_error(started.error().message);
    return *started;
  }

  // Each call makes a new host that knows the run only by its ids, so a test can show that nothing
  // depends on what an earlier host remembered.
  std::shared_ptr<RuntimeHost> host(const store::StartedRun& run) {
    return std::make_shared<RuntimeHost>(services, subsystems->mcp, subsystems->studios, run.conversation_id,
                                         run.run_id, nullptr);
  }

  // Locks the store itself, so it must not be called while the test still holds a guard.
  std::vector<std::string> rows(std::string_view sql) {
    auto guard = lock_for_test(*services->store);
    return rows_of(guard.connection(), sql);
  }

  // Blocks the test's thread until the task has finished on the world's runtime. A task that waits
  // for something this same thread has yet to do would therefore never return.
  template <class T>
  T run(async::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
};

// Fills in the ids and the settings and leaves the other fields at their defaults.
agent_core::ports::RunRecord record_of(const store::StartedRun& run) {
  agent_core::ports::RunRecord r;
  r.id = run.run_id;
  r.session_id = run.conversation_id;
  r.input.settings = HostWorld::settings();
  return r;
}

// Reduces results of different types to one bool, so that a single table can hold operations that
// return different things. The task is taken by value and lives in this coroutine's frame until it
// has been awaited.
template <class T>
async::Task<bool> succeeded(async::Task<Result<T>> operation) {
  auto answered = co_await std::move(operation);
  co_return static_cast<bool>(answered);
}

// Keeps the order of the definitions, so the comparisons below check the order of the tools as
// well as their presence.
std::vector<std::string> ids(const std::vector<agent_types::ToolDefinition>& definitions) {
  std::vector<std::string> out;
  for (const auto& d : definitions) out.push_back(d.id);
  return out;
}

// For each grant this checks three things that must agree: the tools offered, the policy's
// decision on a read and on a write, and whether a tool object can be had.
TEST(RuntimeHost, FilesToolsFollowTheFolderGrantAndChangesAwaitTheAnswer) {
  HostWorld world;
  struct Case {
    std::string name;
    protocol::PermissionMode mode;
    bool folder;
    std::vector<std::string> offered;
    PolicyDecision::Kind read;
    PolicyDecision::Kind write;
  };
  using K = PolicyDecision::Kind;
  const std::vector<std::string> reads = {"read", "list", "find", "search"};
  std::vector<std::string> all = reads;
  // Changing tools follow the reading ones, which gives seven names in the order the host lists
  // them.
  for (const char* n : {"edit", "write", "archive_create"}) all.emplace_back(n);
  const std::vector<Case> cases = {
      {"supervised asks before a change", protocol::PermissionMode::supervised, true, all, K::allowed,
       K::approval_required},
      {"scoped changes at once", protocol::PermissionMode::scoped, true, all, K::allowed, K::allowed},
      {"read-only offers reads alone", protocol::PermissionMode::read_only, true, reads, K::allowed, K::denied},
      {"no folder, no files tools", protocol::PermissionMode::supervised, false, {}, K::denied, K::denied},
  };
  // The cases share one world, so the counter gives each run a request of its own.
  int n = 0;
  for (const auto& c : cases) {
    const auto p = world.grant(c.mode, c.folder);
    const auto run = world.start("req-" + std::to_string(n++), p);
    auto host = world.host(run);
    // Stands for a tool that the engine brings along. The host has to keep it, at the head of the
    // list.
    agent_types::ToolDefinition own;
    own.id = "history_search";
    auto offered =
        world.run(host->capabilities(record_of(run), HostWorld::settings(), HostWorld::engine_grant(p), {own}));
    ASSERT_TRUE(offered) << offered.error().message;
    auto expected = c.offered;
    // The person's browser is offered to every run; its steps follow the grant's mode.
    expected.insert(expected.begin(), {"history_search", "browser_observe", "browser_action"});
    // Every run may ask the person a question; a run that may change things may publish a result.
    expected.emplace_back("request_user");
    if (c.mode != protocol::PermissionMode::read_only) expected.emplace_back("conversation_publish");
    // With a folder, supervised gives 1 + 2 + 7 + 2 = 12 names and read-only 1 + 2 + 4 + 1 = 8.
    // Supervised without a folder still gives 1 + 2 + 0 + 2 = 5.
    EXPECT_EQ(ids(*offered), expected) << c.name;

    RuntimePolicy policy(world.services, host->tool_specs());
    // Uses the offered definition when there is one. Otherwise the policy gets a call with nothing
    // but the tool's name, as for a tool the run was not given.
    const auto decide = [&](const std::string& id, std::string_view arguments) {
      agent_types::Invocation call;
      call.run_id = run.run_id;
      call.tool.id = id;
      for (const auto& d : *offered) {
        if (d.id == id) call.tool = d;
      }
      call.arguments = json::parse(arguments).value();
      return world.run(policy.authorize_invocation(HostWorld::engine_grant(p), call));
    };
    auto read = decide("read", R"({"path":"a.txt"})");
    auto write = decide("write", R"({"path":"a.txt","expected_hash":null,"content":"x"})");
    // A tool the run was never offered is refused like one the grant forbids.
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    // The decision itself succeeds even when the answer is denied, so the result is checked first
    // and the kind after it.
    EXPECT_EQ(read->kind, c.read) << c.name;
    ASSERT_TRUE(write) << c.name << ": " << write.error().message;
    EXPECT_EQ(write->kind, c.write) << c.name;
    // Without a folder no files tool is offered, so there is no list tool to look up.
    if (!c.folder) continue;

    // The tool object works in the granted folder.
    auto tool = world.run(host->find_tool(record_of(run), HostWorld::settings(), HostWorld::engine_grant(p), "list"));
    ASSERT_TRUE(tool) << tool.error().message;
    // Success with a null pointer means that no such tool was found, so a successful result alone
    // would not be enough.
    EXPECT_NE(*tool, nullptr) << c.name;
  }
}

// The grant is read-only and has no folder. The two engine tools pass the policy although the host
// never listed them, while read is denied because no folder backs it.
TEST(RuntimeHost, EngineToolsPassThePolicyAndSkillAccessEndsWithTheRun) {
  HostWorld world;
  const auto p = world.grant(protocol::PermissionMode::read_only, false);
  const auto run = world.start("req-1", p);
  auto host = world.host(run);
  RuntimePolicy policy(world.services, host->tool_specs());
  struct Case {
    std::string tool;
    bool allowed;  // else the policy denies it as a tool the run was not offered
  };
  for (const Case& c : std::vector<Case>{{"skill_load", true}, {"conversation_read", true}, {"read", false}}) {
    agent_types::Invocation call;
    call.run_id = run.run_id;
    call.tool.id = c.tool;
    call.arguments = json::Object();
    auto decided = world.run(policy.authorize_invocation(HostWorld::engine_grant(p), call));
    ASSERT_TRUE(decided) << c.tool;
    EXPECT_EQ(decided->kind, c.allowed ? PolicyDecision::Kind::allowed : PolicyDecision::Kind::denied) << c.tool;
    if (!c.allowed) {
      EXPECT_EQ(decided->reason, "Task permission denied") << c.tool;
    }
  }

  // Provider web search follows the person's switch.
  EXPECT_TRUE(world.run(policy.check_web_search()));
  // The guard is a temporary that lives until the end of this statement, so the lock is free for
  // the next check. The same policy object then refuses, which shows that the switch is read at
  // each call.
  lock_for_test(*world.services->store).state().capabilities.web_search = false;
  auto refused = world.run(policy.check_web_search());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "web_search_not_granted");

  // A default token stands for a run that has not been cancelled. Each refusal below has its own
  // code, so the cause can be told apart.
  const auto access = [&](async::CancellationToken token) {
    return world.run(host->check_skill_access(record_of(run), HostWorld::engine_grant(p), token));
  };
  EXPECT_TRUE(access({}));
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = access(cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "skill_cancelled");
  {
    auto guard = lock_for_test(*world.services->store);
    // The row is tied to the run by its id. The access check names no skill, so one revocation is
    // enough to refuse the whole run.
    ASSERT_TRUE(guard.connection().exec("INSERT INTO skill_access_revocations VALUES('" + run.run_id + "','a:b','h')"));
  }
  auto revoked = access({});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, "skill_access_revoked");
}

// The first run claims the shared folder directly, and the second asks for it through its host.
// The test covers a tool that needs no device, a wait that is given up, an admission, and the
// release of its guard.
TEST(RuntimeHost, AdmissionWaitsForTheFolderAnotherRunHolds) {
  HostWorld world;
  const auto p = world.grant(protocol::PermissionMode::scoped);
  const auto first = world.start("req-1", p);
  const auto second = world.start("req-2", p);
  auto host = world.host(second);
  agent_types::Invocation call;
  call.id = "inv-1";
  call.tool.id = "write";

  // No capability for the tool: admitted at once, without a guard or an event.
  agent_types::Invocation unknown = call;
  unknown.tool.id = "not_a_tool";
  auto free = world.run(host->admit_resources(record_of(second), unknown, {}));
  ASSERT_TRUE(free);
  // Success with a null guard: there is nothing to hold and nothing to release.
  EXPECT_EQ(*free, nullptr);

  // The claim is keyed by the folder's path. It conflicts because the second run's grant names the
  // same folder.
  auto held = world.devices->try_claim(first.run_id, {AdmissionKey::project(world.folder.string())});
  ASSERT_TRUE(held.claim);
  // A call whose token is already cancelled still announces the wait, then gives up.
  async::CancellationToken token;
  // This thread holds the claim and would also be the one to release it, so a live token would
  // leave the admission waiting for good.
  token.cancel();
  auto cancelled = world.run(host->admit_resources(record_of(second), call, token));
  ASSERT_FALSE(cancelled);
  // The code says that the call never started, while the message keeps the wait text shown to the
  // person.
  EXPECT_EQ(cancelled.error().code, "cancelled_before_dispatch");
  EXPECT_EQ(cancelled.error().message, text::kWaitingForDevice);
  // The detail names the resource that is in the way, as its kind and path.
  EXPECT_EQ(world.rows("SELECT detail FROM activities WHERE kind='wait'"),
            std::vector<std::string>{"project:" + world.folder.string()});

  // Released: the next call is admitted and announced.
  held.claim.reset();
  auto admitted = world.run(host->admit_resources(record_of(second), call, {}));
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_NE(*admitted, nullptr);
  // One event only: neither the tool without a capability nor the cancelled wait was announced as
  // admitted.
  EXPECT_EQ(world.rows("SELECT json_extract(payload,'$.invocation_id') FROM runtime_events "
                       "WHERE kind='tool.resource_admitted'"),
            std::vector<std::string>{"inv-1"});
  // The guard holds the folder until it is dropped.
  EXPECT_TRUE(world.devices->try_claim(first.run_id, {AdmissionKey::project(world.folder.string())}).conflict);
  // The arrow reaches through the result to the guard inside it, so this drops the guard and
  // leaves the result in place.
  admitted->reset();
  EXPECT_TRUE(world.devices->try_claim(first.run_id, {AdmissionKey::project(world.folder.string())}).claim);
}

// Two runs in one database differ only in the maintenance option. The second is then used for the
// model handover, which must leave a note in the transcript only when the model itself changes.
TEST(RuntimeHost, MaintenanceFlagAndModelHandover) {
  HostWorld world;
  const auto p = world.grant(protocol::PermissionMode::supervised);
  const auto plain = world.start("req-1", p);
  const auto compaction = world.start("req-2", p, true);
  // The star reads the flag out of a successful result. The later check on the plain run has no
  // star: there the result itself must be an error.
  EXPECT_FALSE(*world.run(world.host(plain)->maintenance(record_of(plain))));
  EXPECT_TRUE(*world.run(world.host(compaction)->maintenance(record_of(compaction))));
  {
    auto guard = lock_for_test(*world.services->store);
    // With its configuration gone the flag cannot be read, and the host has to report that rather
    // than answer false.
    ASSERT_TRUE(guard.connection().exec("DELETE FROM run_configurations WHERE run_id='" + plain.run_id + "'"));
  }
  EXPECT_FALSE(world.run(world.host(plain)->maintenance(record_of(plain))));

  auto host = world.host(compaction);
  const auto count_notes = [&] {
    return world.rows("SELECT count(*) FROM transcript WHERE kind='message' AND payload LIKE '%model handover%'");
  };
  auto before = HostWorld::settings();
  // Only the reasoning effort differs here, so the same model goes on and no handover note is
  // written.
  auto effort = before;
  effort.reasoning_effort = agent_types::settings::ReasoningEffort::high;
  ASSERT_TRUE(world.run(host->hand_over_model(record_of(compaction), before, effort)));
  EXPECT_EQ(count_notes(), std::vector<std::string>{"0"});
  // Copied from the settings with the changed effort, so this second handover differs in the model
  // alone.
  auto other = effort;
  other.model = "m2";
  ASSERT_TRUE(world.run(host->hand_over_model(record_of(compaction), effort, other)));
  EXPECT_EQ(count_notes(), std::vector<std::string>{"1"});
  // The model is stored twice, in the run's row and in its configuration. Both have to move to m2,
  // or readers of the two would disagree.
  EXPECT_EQ(world.rows("SELECT model FROM runs WHERE id='" + compaction.run_id + "'"), std::vector<std::string>{"m2"});
  EXPECT_EQ(world.rows("SELECT json_extract(payload,'$.settings.model') FROM run_configurations WHERE run_id='" +
                       compaction.run_id + "'"),
            std::vector<std::string>{"m2"});
}

// A grant change that can be applied publishes its revision, and one that fails must leave the
// event table as it was.
TEST(RuntimeHost, GrantChangeAnnouncesTheNewRevision) {
  HostWorld world;
  auto before = world.grant(protocol::PermissionMode::supervised);
  const auto run = world.start("req-1", before);
  auto after = before;
  after.revision = 2;
  after.origins = {"https://example.com"};
  auto changed = world.run(world.host(run)->grant_changed(record_of(run), HostWorld::engine_grant(before),
                                                          HostWorld::engine_grant(after)));
  ASSERT_TRUE(changed) << changed.error().message;
  // The two grants differ only in revision and origins, neither of which reaches running
  // processes.
  EXPECT_FALSE(grant_touches_processes(before, after));
  EXPECT_EQ(world.rows("SELECT json_extract(payload,'$.revision') FROM runtime_events WHERE kind='grant.changed'"),
            std::vector<std::string>{"2"});
  // A folder that cannot be opened refuses the change and announces nothing.
  auto gone = after;
  gone.revision = 3;
  // Nothing creates this folder, so opening it fails.
  gone.workspace = (world.dir / "missing").string();
  EXPECT_FALSE(world.run(world.host(run)->grant_changed(record_of(run), HostWorld::engine_grant(after),
                                                        HostWorld::engine_grant(gone))));
  // Still one event, the one for revision 2.
  EXPECT_EQ(world.rows("SELECT count(*) FROM runtime_events WHERE kind='grant.changed'"),
            std::vector<std::string>{"1"});
}

// A run that a remote command started stays within that command's scope: its skills and a new
// grant are refused while the scope is unbound, and once bound while hosting is off.
TEST(RuntimeHost, ARunOfARemoteCommandIsHeldToTheCommandsScope) {
  HostWorld world;
  auto before = world.grant(protocol::PermissionMode::supervised);
  // The request string is the link: the run is started with cmd-1, and the receipt and scope rows
  // below carry the same command id.
  const auto run = world.start("cmd-1", before);
  {
    auto guard = lock_for_test(*world.services->store);
    // The scope row exists but has no permissions yet, which is the unbound state.
    ASSERT_TRUE(guard.connection().exec("INSERT INTO remote_receipts VALUES('cmd-1','f','accepted',NULL,NULL,'t');"
                                        "INSERT INTO remote_run_scopes(command_id,grant_revision) VALUES('cmd-1',1)"));
  }
  auto host = world.host(run);
  auto after = before;
  after.revision = 2;
  // Collects both error codes, with an empty string for success, so one comparison shows that the
  // skill check and the grant change are refused alike.
  const auto refusals = [&] {
    auto access = world.run(host->check_skill_access(record_of(run), HostWorld::engine_grant(before), {}));
    auto changed = world.run(
        host->grant_changed(record_of(run), HostWorld::engine_grant(before), HostWorld::engine_grant(after)));
    return std::pair<std::string, std::string>{access ? "" : access.error().code, changed ? "" : changed.error().code};
  };
  EXPECT_EQ(refusals(),
            (std::pair<std::string, std::string>{"remote_input_scope_missing", "remote_input_scope_missing"}));
  {
    auto guard = lock_for_test(*world.services->store);
    // An empty object is enough to bind the scope, and the refusal moves on to the next condition.
    // The host is the same one, so the scope is read again at each check. The table has one row,
    // hence no WHERE.
    ASSERT_TRUE(guard.connection().exec("UPDATE remote_run_scopes SET permissions='{}'"));
  }
  EXPECT_EQ(refusals(), (std::pair<std::string, std::string>{"remote_disabled", "remote_disabled"}));
  // Neither refused change was announced.
  EXPECT_EQ(world.rows("SELECT count(*) FROM runtime_events WHERE kind='grant.changed'"),
            std::vector<std::string>{"0"});
}

// Each case changes one field of the same base grant, so the answer can be put down to that field.
// Of these, the origins alone leave processes untouched.
TEST(RuntimeHostReaders, GrantChangesThatReachProcesses) {
  protocol::Permissions base;
  base.mode = protocol::PermissionMode::supervised;
  base.workspace = "/w";
  struct Case {
    std::string name;
    std::function<void(protocol::Permissions&)> change;
    bool touches;
  };
  const std::vector<Case> cases = {
      {"origins only", [](auto& p) { p.origins = {"https://a"}; }, false},
      {"read-only", [](auto& p) { p.mode = protocol::PermissionMode::read_only; }, true},
      {"shell", [](auto& p) { p.shell = protocol::ShellAccess::sandbox; }, true},
      {"network", [](auto& p) { p.network = true; }, true},
      {"working directory", [](auto& p) { p.working_directory = "/w/sub"; }, true},
      {"folder dropped", [](auto& p) { p.workspace.reset(); }, true},
  };
  for (const auto& c : cases) {
    auto next = base;
    c.change(next);
    EXPECT_EQ(grant_touches_processes(base, next), c.touches) << c.name;
  }
}

// Limits are stored as free text, so the reader must cope with anything. Surrounding spaces and a
// plus sign are accepted. Depth is kept within 1 to 4, so 9 gives 4, and children are capped at
// 100, so +150 gives 100.
TEST(RuntimeHostReaders, AgentLimitsFromStoredTexts) {
  using Text = std::optional<std::string>;
  struct Case {
    Text depth;
    Text children;
    std::uint32_t max_depth;
    std::uint32_t max_children;
  };
  const std::vector<Case> cases = {
      {" 3 ", std::nullopt, 3, 20}, {"0", "+150", 1, 100}, {"9", "-1", 4, 20},
      {"abc", "7", 1, 7},           {std::nullopt, "", 1, 20}, {"+", "4294967296", 1, 20},
  };
  for (const auto& c : cases) {
    // Text that is absent, empty, negative or not a number gives the defaults, 1 for depth and 20
    // for children. 4294967296 does not fit in 32 bits and counts as unreadable, so it gives 20
    // and not the cap of 100.
    const auto limits = agent_limits_from(c.depth, c.children);
    EXPECT_EQ(limits.max_depth, c.max_depth) << c.depth.value_or("<none>");
    EXPECT_EQ(limits.max_children, c.max_children) << c.children.value_or("<none>");
    EXPECT_TRUE(limits.conversations);
  }
}

// A prefix before the colon is split off only when it names a listed provider other than the
// parent's. With parent openai, openai:gpt-x stays whole as the model's name, and so does other:m,
// whose prefix is not listed.
TEST(RuntimeHostReaders, RequestedModelNamesAListedProvider) {
  const std::vector<std::string> providers = {"anthropic", "openai"};
  struct Case {
    std::string parent;
    std::string requested;
    std::string provider;
    std::string model;
  };
  const std::vector<Case> cases = {
      {"anthropic", "openai:gpt-x", "openai", "gpt-x"},
      {"openai", "openai:gpt-x", "openai", "openai:gpt-x"},
      {"anthropic", "other:m", "anthropic", "other:m"},
      {"anthropic", "claude-y", "anthropic", "claude-y"},
  };
  for (const auto& c : cases) {
    const auto [provider, model] = requested_model(providers, c.parent, c.requested);
    EXPECT_EQ(provider, c.provider) << c.requested;
    EXPECT_EQ(model, c.model) << c.requested;
  }
}

// One notice has two effects: an event that clients can read, and an activity with a title for the
// person.
TEST(RuntimeHost, RecoveryNoticeAnnouncesTheRetry) {
  HostWorld world;
  const auto run = world.start("req-1", world.grant(protocol::PermissionMode::supervised));
  agent_core::ports::RecoveryNotice notice;
  notice.value = agent_core::ports::RecoveryNotice::Code{"context_overflow"};
  ASSERT_TRUE(world.run(world.host(run)->recovery_notice(record_of(run), notice)));
  // The notice carries only the code. The host adds the phase, the status and the attempt number.
  EXPECT_EQ(world.rows("SELECT payload FROM runtime_events WHERE kind='run.recovery'"),
            std::vector<std::string>{R"({"phase":"model","code":"context_overflow","status":"retrying","attempt":1})"});
  EXPECT_EQ(world.rows("SELECT title FROM activities WHERE kind='recovery'"),
            std::vector<std::string>{"Đang chuẩn bị lịch sử để tiếp tục"});
}

// The engine may drop the host and its policy while an operation it started has not run yet: the
// operation holds what it uses.
TEST(RuntimeHost, AnOperationOutlivesTheHostThatStartedIt) {
  HostWorld world;
  const auto p = world.grant(protocol::PermissionMode::scoped);
  const auto run = world.start("req-1", p);
  const auto grant = HostWorld::engine_grant(p);
  const auto settings = HostWorld::settings();
  // One call serves both the admission and the policy decision. Its tool has a name but no full
  // definition.
  agent_types::Invocation call;
  call.run_id = run.run_id;
  call.tool.id = "read";
  const auto r = record_of(run);
  using Started = std::function<async::Task<bool>(RuntimeHost& host, RuntimePolicy& policy)>;
  // Each entry only creates its task. The bool result lets operations of the host and of the
  // policy share one function type.
  struct Case {
    std::string name;
    Started start;
  };
  // The lambdas refer to locals of this test, which outlive the tasks. Only the host and the
  // policy are destroyed early, so a failure points at one of those two.
  const std::vector<Case> cases = {
      {"tool list", [&](auto& h, auto&) { return succeeded(h.capabilities(r, settings, grant, {})); }},
      {"tool object", [&](auto& h, auto&) { return succeeded(h.find_tool(r, settings, grant, "list")); }},
      {"maintenance flag", [&](auto& h, auto&) { return succeeded(h.maintenance(r)); }},
      {"agent limits", [&](auto& h, auto&) { return succeeded(h.agent_limits(r, grant)); }},
      {"skill access", [&](auto& h, auto&) { return succeeded(h.check_skill_access(r, grant, {})); }},
      {"model handover", [&](auto& h, auto&) { return succeeded(h.hand_over_model(r, settings, settings)); }},
      {"recovery context", [&](auto& h, auto&) { return succeeded(h.recovery_context(r, settings, grant)); }},
      {"device admission", [&](auto& h, auto&) { return succeeded(h.admit_resources(r, call, {})); }},
      {"web search switch", [&](auto&, auto& policy) { return succeeded(policy.check_web_search()); }},
      {"call decision", [&](auto&, auto& policy) { return succeeded(policy.authorize_invocation(grant, call)); }},
  };
  for (const auto& c : cases) {
    auto host = world.host(run);
    auto policy = std::make_unique<RuntimePolicy>(world.services, host->tool_specs());
    // The task is created while both objects exist and is run only after both pointers have been
    // reset. An operation that kept a bare reference to either would then use freed memory.
    auto started = c.start(*host, *policy);
    host.reset();
    policy.reset();
    EXPECT_TRUE(world.run(std::move(started))) << c.name;
  }
}

// A call resumed before the run listed its tools again (the host is new, nothing offered yet) is
// still served when it names one of the run's Studio tools: the lookup reads the installs of the
// grant's Studio servers and the draft of its workspace itself.
TEST(RuntimeHost, AStudioToolIsFoundBeforeTheRunListedItsTools) {
  // The database gets an install, a project on the granted folder and a draft for that project.
  // Each tool is then looked up by name without listing the tools first.
  HostWorld world;
  // The text is spliced into a quoted SQL value below, so it must not contain a single quote.
  const std::string manifest =
      R"({"contract":1,"id":"com.example.ledger","name":{"en":"Ledger"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("stores":[{"key":"main","kind":"sqlite","migrations":"migrations/main"}],)"
      R"("settings":[{"type":"number","key":"size","title":{"en":"Size"},"default":12,"minimum":8,"maximum":32,)"
      R"("step":2}]})";
  {
    auto guard = lock_for_test(*world.services->store);
    auto& db = guard.connection();
    ASSERT_TRUE(db.exec("INSERT INTO studio_installs VALUES('i1','com.example.ledger','1.0.0','d0','" + manifest +
                        "',NULL,'{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')"));
    // The root is the granted folder, which is how the lookup gets from the run's workspace to
    // project p1 and its draft.
    ASSERT_TRUE(db.exec("INSERT INTO projects(id,root,payload,search_name) VALUES('p1','" + world.folder.string() +
                        "','{}','p1')"));
    ASSERT_TRUE(store::studio_drafts::record_draft(db, "p1", "local.studio-p1", "2026-01-01T00:00:00+00:00"));
  }
  // The core of install i1 lists one tool the grant lets through.
  world.services->application_tools = [](const protocol::Permissions&) {
    tools::registry::McpTool core;
    // The server id is "studio-" followed by the install's id, so studio-i1 leads to the row i1
    // inserted above.
    core.selected.server_id = "studio-i1";
    core.selected.server_name = "Ledger";
    core.selected.tool_name = "items.list";
    core.name = "mcp_0123456789abcdef0123456789abcdef0123456789ab";
    core.input_schema = json::Object{{"type", "object"}};
    core.effect = agent_types::Effect::read;
    return std::vector<tools::registry::McpTool>{core};
  };
  const auto p = world.grant(protocol::PermissionMode::scoped);
  const auto run = world.start("req-studio", p);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"studio_data_query", true}, {"studio_data_schema", true}, {"studio_settings_update", true},
      {"studio_check", true},      {"studio_preview", true},     {"studio_nothing", false},
  };
  for (const auto& [name, found] : cases) {
    // A new host for each name ensures that no earlier lookup has left anything behind.
    auto host = world.host(run);
    auto tool = world.run(host->find_tool(record_of(run), HostWorld::settings(), HostWorld::engine_grant(p), name));
    // An unknown name is not an error: studio_nothing also succeeds here, but with a null tool.
    ASSERT_TRUE(tool) << name << ": " << tool.error().message;
    EXPECT_EQ(*tool != nullptr, found) << name;
    if (*tool) {
      // The tool found must carry the name that was asked for, so a lookup that returned another
      // Studio tool would fail.
      EXPECT_EQ((*tool)->definition().id, name);
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
