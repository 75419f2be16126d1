// The package set: its policy over the mode of the package and of the task, configuration before
// sharing, and its tools' checks, routing and release of the shared desktop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/tools/argument_schemas.hpp"
#include "kovra/tools/capabilities.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools/package_tool.hpp"

namespace kovra::tools {
namespace {

namespace fs = std::filesystem;
using agent_core::Outcome;
using agent_core::ports::PolicyDecision;
using agent_core::ports::Task;
using agent_types::Effect;
using registry::Mode;

// Builds a spec with the registered argument schema when there is one for the name, so that calls
// are checked against the real arguments. Otherwise the spec declares no properties and requires
// none. The name is looked up first because both returns move it away.
ToolSpec package_spec(std::string name, Effect effect, ToolFamily family) {
  auto args = schemas::for_tool(name);
  if (!args) return ToolSpec::make(std::move(name), "d", json::Object{}, {}, effect, family);
  return ToolSpec::make(std::move(name), "d", std::move(args->properties), std::move(args->required), effect, family);
}

// The one list behind both the registered tools and the tools a grant names. By default a
// registered tool is therefore also granted, and a test that wants an ungranted or unknown tool
// has to change the grant or the call. Calling this again builds equal specs, so contracts still
// match.
std::vector<ToolSpec> all_specs() {
  return {package_spec("browser_observe", Effect::read, ToolFamily::BrowserObserve),
          package_spec("conversation_search", Effect::read, ToolFamily::Conversation),
          package_spec("desktop_observe", Effect::read, ToolFamily::DesktopObserve),
          package_spec("desktop_action", Effect::write, ToolFamily::DesktopAction),
          package_spec("read", Effect::read, ToolFamily::Files),
          package_spec("edit", Effect::write, ToolFamily::Files),
          package_spec("exec", Effect::write, ToolFamily::Process),
          package_spec("process_status", Effect::read, ToolFamily::Process)};
}

// Remembers which observations it was told to forget.
class FakeComputer final : public ComputerSession {
 public:
  // The id is made from the run, so run-1 gets obs-run-1. The second argument is ignored.
  Task<Result<json::Value>> observe(std::string run_id, json::Value) override {
    co_return json::Value(json::Object{{"observation_id", "obs-" + run_id}});
  }
  Task<Result<json::Value>> act(std::string, json::Value, async::CancellationToken,
                                std::shared_ptr<agent_core::ports::StepJournal>, std::string) override {
    co_return json::Value(json::Object{{"executed", true}});
  }
  // An absent run id is recorded as "*", which keeps a clear of everything distinct from a clear
  // of one run.
  Task<void> clear_observation(std::optional<std::string> run_id) override {
    cleared.push_back(run_id.value_or("*"));
    co_return;
  }
  Task<void> disconnect() override {
    disconnected = true;
    co_return;
  }
  // Kept in call order and compared as a whole, so an extra, lost or reordered clear fails the
  // test.
  std::vector<std::string> cleared;
  bool disconnected = false;
};

// Holds the runtime and a temporary directory with a.txt, and leaves it to the test to build a set
// with the permissions, workspace and driver it needs. The helpers turn decisions and results into
// plain strings, so that tables can list errors and outcomes in one column.
class PackageSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kovra-package-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    std::ofstream(root_ / "a.txt") << "alpha\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds a set over all_specs. The workspace path in the permissions and the opened workspace in
  // the parts are set together, so policy and file tools refer to the same directory; without a
  // workspace neither is set here. A null computer means the set starts with no desktop driver.
  std::shared_ptr<PackageSet> make(Permissions permissions, bool with_workspace,
                                   std::shared_ptr<ComputerSession> computer = nullptr) {
    PackageSet::Parts parts;
    if (with_workspace) {
      permissions.workspace = root_.string();
      auto ws = tools_files::Workspace::open_with_directory(root_.string(), false, std::nullopt);
      // EXPECT is used because a gtest ASSERT returns without a value, which does not compile in a
      // function that returns a pointer.
      EXPECT_TRUE(ws);
      parts.workspace = std::make_shared<const tools_files::Workspace>(std::move(ws).value());
    }
    parts.permissions = std::move(permissions);
    parts.specs = all_specs();
    parts.blocking = runtime_.blocking_executor();
    parts.computer = std::move(computer);
    return PackageSet::make(std::move(parts));
  }

  // A grant naming all tools of all_specs under the given mode. The mode is a JSON value so that a
  // test can pass a wrong type or an unknown word. The grant's revision is 4 while calls carry 1
  // by default, and such calls are still allowed below, so authorization does not hinge on the two
  // being equal.
  static agent_types::Grant grant(json::Value mode) {
    agent_types::Grant g;
    g.revision = 4;
    g.principal = "p";
    json::Array tools;
    for (const auto& s : all_specs()) tools.emplace_back(s.name);
    json::Object scope;
    // A null mode leaves the key out altogether, which is how the tables express a grant without a
    // mode.
    if (!mode.is_null()) scope.emplace("mode", std::move(mode));
    scope.emplace("tools", std::move(tools));
    g.scope = std::move(scope);
    return g;
  }

  // Takes the definition from the tool itself, so the contract matches until a test alters it.
  // Different runs give different invocation ids: run-9 becomes inv-run-9.
  static agent_types::Invocation call(const std::shared_ptr<agent_core::ports::Tool>& tool, json::Value arguments,
                                      std::string run_id = "run-1", std::uint64_t revision = 1) {
    agent_types::Invocation inv;
    // The id must be built before run_id is moved from two lines below.
    inv.id = "inv-" + run_id;
    inv.session_id = "s";
    inv.run_id = std::move(run_id);
    inv.tool = tool->definition();
    inv.arguments = std::move(arguments);
    inv.grant_revision = revision;
    return inv;
  }

  // The decision's word, or the error's message.
  std::string decide(const std::shared_ptr<PackageSet>& set, const agent_types::Invocation& inv,
                     const agent_types::Grant& g) {
    // Denials get the prefix "deny:" while errors are returned as their bare message, so a refused
    // decision can't be mistaken for a failed authorization.
    auto out = runtime_.block_on(set->authorize_invocation(g, inv));
    if (!out) return out.error().message;
    switch (out->kind) {
      case PolicyDecision::Kind::allowed: return "allow";
      case PolicyDecision::Kind::approval_required: return "ask";
      case PolicyDecision::Kind::denied: return "deny:" + out->reason;
    }
    return "?";
  }

  // Returns the first tool with that id, or null when there is none. The returned pointer is a
  // copy that shares ownership, so it stays valid after the vector is cleared.
  static std::shared_ptr<agent_core::ports::Tool> tool(std::vector<std::shared_ptr<agent_core::ports::Tool>>& tools,
                                                      std::string_view name) {
    for (auto& t : tools) {
      if (t->definition().id == name) return t;
    }
    return nullptr;
  }

  // The token defaults to a fresh one; a test passes its own to start a call that is already
  // cancelled.
  Result<agent_core::ToolResult> run(const std::shared_ptr<agent_core::ports::Tool>& t, agent_types::Invocation inv,
                                     async::CancellationToken token = async::CancellationToken()) {
    agent_core::ports::ExecuteContext context{token, nullptr, async::OutputGate()};
    return runtime_.block_on(t->execute(std::move(inv), context));
  }

  // Gives the outcome's name for a result and the message for an error. "succeeded" and "Workspace
  // required" can then stand in the same expected column.
  static std::string message(const Result<agent_core::ToolResult>& out) {
    return out ? std::string(agent_core::name(out->outcome)) : out.error().message;
  }

  async::Runtime runtime_{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  fs::path root_;
};

// Runs one call per row against a set built for that row. The package's mode and the grant's mode
// both limit the call: an edit is denied in a read_only package even under a full_access grant,
// and in a full_access package it is asked about under supervised but allowed under scoped.
TEST_F(PackageSetTest, AuthorizeByModeFamilyAndEffect) {
  const json::Object read_args{{"path", "a.txt"}};
  const json::Object edit_args{
      {"path", "a.txt"}, {"old_text", "a"}, {"new_text", "b"}, {"expected_hash", std::string(64, '0')}};
  const json::Object exec_args{{"command", "ls"}};
  const json::Object status_args{{"id", "p1"}};
  struct Case {
    Mode package;
    bool workspace;
    bool desktop;
    bool shell;
    bool attachment;
    json::Value grant_mode;
    std::string tool;
    json::Object arguments;
    std::string expected;
  };
  // The same text covers all the denials in the table, so a row's inputs, not its message, tell
  // why it was denied. For example, the two desktop_observe rows differ only in the desktop flag.
  const std::string denied = "deny:Task permission denied";
  const std::vector<Case> cases = {
      {Mode::full_access, true, true, true, false, "supervised", "edit", edit_args, "ask"},
      {Mode::full_access, true, true, true, false, "supervised", "desktop_action", {}, "invalid_desktop_action"},
      {Mode::full_access, true, true, true, false, "supervised", "exec", exec_args, "ask"},
      {Mode::full_access, true, true, true, false, "scoped", "edit", edit_args, "allow"},
      {Mode::read_only, true, true, true, false, "full_access", "edit", edit_args, denied},
      {Mode::read_only, true, true, true, false, "full_access", "exec", exec_args, denied},
      {Mode::read_only, true, true, true, false, "read_only", "desktop_observe", {}, "allow"},
      {Mode::read_only, true, false, true, false, "read_only", "desktop_observe", {}, denied},
      {Mode::read_only, true, true, true, false, "read_only", "process_status", status_args, "allow"},
      {Mode::full_access, true, true, false, false, "full_access", "process_status", status_args, denied},
      {Mode::full_access, false, false, false, true, "full_access", "read", read_args, "allow"},
      {Mode::full_access, false, false, false, true, "full_access", "edit", edit_args, denied},
      {Mode::full_access, false, false, false, false, "full_access", "read", read_args, denied},
      {Mode::full_access, true, true, true, false, "full_access", "conversation_search", {}, denied},
      {Mode::read_only, true, true, true, false, "read_only", "browser_observe", {}, "allow"},
      // Errors, not decisions.
      {Mode::full_access, true, true, true, false, nullptr, "read", read_args, "Unsupported task mode"},
      {Mode::full_access, true, true, true, false, "admin", "read", read_args, "Unsupported task mode"},
      {Mode::full_access, true, true, true, false, 3, "read", read_args, "Unsupported task mode"},
      {Mode::full_access, true, true, true, false, "scoped", "read", json::Object{{"path", 1}}, "schema"},
  };
  for (const auto& c : cases) {
    Permissions p;
    p.mode = c.package;
    p.desktop = c.desktop;
    // The table states whether the shell is available, the permission whether it is disabled,
    // hence the negation. With the shell off even process_status is denied, although it only
    // reads.
    p.shell_disabled = !c.shell;
    // An attachment opens reading without a workspace: the row with it allows read but denies
    // edit, and the row with neither denies read as well.
    if (c.attachment) p.attachments.push_back({(root_ / "a.txt").string(), "a.txt", "file"});
    auto set = make(p, c.workspace);
    auto tools = set->tools();
    auto t = tool(tools, c.tool);
    ASSERT_TRUE(t) << c.tool;
    auto inv = call(t, c.arguments);
    std::string got = decide(set, inv, grant(c.grant_mode));
    // Authorizes a second time to get at the error object, since decide returns only its message.
    // When the error carries a rejection code, the code replaces the message, as in the row
    // expecting invalid_desktop_action.
    auto rejected = runtime_.block_on(set->authorize_invocation(grant(c.grant_mode), inv));
    if (!rejected) {
      if (auto r = agent_core::invocation::RejectedBeforeDispatch::from(rejected.error())) got = r->code;
      // A schema violation is recognised by the property name in its message, so the table doesn't
      // depend on the exact wording. "Unsupported task mode" doesn't contain "path" and stays as
      // it is.
      if (rejected.error().message.find("path") != std::string::npos) got = "schema";
    }
    EXPECT_EQ(got, c.expected) << c.tool << " under " << json::to_string(c.grant_mode);
  }
}

// Starts from a call that is allowed and then changes one thing at a time, so each refusal can be
// put down to that change. The copies leave read and g intact for the later steps.
TEST_F(PackageSetTest, AuthorizeRefusesUnknownChangedAndUngrantedTools) {
  Permissions p;
  p.mode = Mode::full_access;
  auto set = make(p, true);
  auto tools = set->tools();
  auto read = call(tool(tools, "read"), json::Object{{"path", "a.txt"}});
  const auto g = grant("full_access");
  EXPECT_EQ(decide(set, read, g), "allow");

  auto unknown = read;
  unknown.tool.id = "delete";
  EXPECT_EQ(decide(set, unknown, g), "Tool not registered");
  auto changed = read;
  // The id still names a registered tool; a different timeout alone is enough for the contract to
  // count as changed.
  changed.tool.timeout_ms = 5;
  EXPECT_EQ(decide(set, changed, g), "Tool contract changed");
  // A model without images is offered the text-only form of the desktop tools: the same contract.
  std::vector<ToolSpec> text_only = all_specs();
  // Adapts this local list in place. The set was built from the full specs and keeps them, so the
  // loop below presents a definition that differs from the registered one.
  registry::adapt_capabilities(text_only, false);
  for (const auto& spec : text_only) {
    if (spec.family != ToolFamily::DesktopObserve) continue;
    auto observe = call(tool(tools, "desktop_observe"), json::Object{});
    const auto full = decide(set, observe, g);
    observe.tool = spec.definition();
    // Compares with the decision for the full form instead of a fixed word, because the point is
    // that both forms are treated alike, whether that is allowed or denied.
    EXPECT_EQ(decide(set, observe, g), full);
  }
  auto narrowed = g;
  // Replaces the whole list. The read tool is still registered and unchanged, so only the grant
  // can refuse it now.
  narrowed.scope.as_object()["tools"] = json::Array{"list"};
  EXPECT_EQ(decide(set, read, narrowed), "Tool outside task grant");

  // The description leaves out the list of tools but keeps the mode.
  const json::Value described = set->describe(g);
  EXPECT_FALSE(described.at("scope").as_object().contains("tools"));
  EXPECT_EQ(described.at("scope").at("mode"), "full_access");

  // Comes last because a closed set refuses even the call that was allowed at the start.
  ASSERT_TRUE(runtime_.block_on(set->close()));
  EXPECT_EQ(decide(set, read, g), "Tool package closed");
}

// A set can be configured only while the caller hands over its sole reference and its tools have
// not been given out. Passing a copy of the pointer fails and leaves the original driver in place;
// moving the pointer in succeeds.
TEST_F(PackageSetTest, ConfigurationOnlyBeforeSharing) {
  auto own = std::make_shared<FakeComputer>();
  auto set = make(Permissions{}, false, own);
  auto other = std::make_shared<FakeComputer>();
  auto configured = PackageSet::with_computer(set, other);  // `set` is a second reference
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message, "Configure driver before sharing packages");
  EXPECT_EQ(set->computer(), own);
  EXPECT_TRUE(set->own_computer());

  // After the move, set is empty until the returned pointer is assigned back, so it must not be
  // used in between.
  auto only = PackageSet::with_computer(std::move(set), other);
  ASSERT_TRUE(only) << only.error().message;
  set = std::move(only).value();
  EXPECT_EQ(set->computer(), other);
  // A driver supplied this way no longer counts as the set's own, which decides how it is cleared
  // and whether close disconnects it.
  EXPECT_FALSE(set->own_computer());

  auto tools = set->tools();
  tools.clear();  // handed out once is shared, even when given back
  // The pointer is moved here too, so the refusal is due to the earlier tools() call, not to a
  // second reference held by the test.
  auto journal = PackageSet::with_step_journal(std::move(set), nullptr);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().message, "Configure journal before sharing packages");
}

// Executes tools directly, without authorizing first, to show which check stops each one. The set
// has a desktop driver but no workspace, so of the calls in the table only desktop_observe gets
// through.
TEST_F(PackageSetTest, ToolStartChecksAndRouting) {
  Permissions p;
  p.mode = Mode::full_access;
  auto set = make(p, false, std::make_shared<FakeComputer>());
  auto tools = set->tools();
  struct Case {
    std::string tool;
    json::Object arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exec", {{"command", "ls"}}, "Workspace required"},
      {"process_status", {{"id", "p"}}, "Executor unavailable"},
      {"conversation_search", {}, "Executor unavailable"},
      {"desktop_action", {}, "Durable UI step journal required"},
      {"edit",
       {{"path", "a.txt"}, {"old_text", "a"}, {"new_text", "b"}, {"expected_hash", std::string(64, '0')}},
       "Workspace required"},
      {"desktop_observe", {}, "succeeded"},
  };
  for (const auto& c : cases) {
    auto t = tool(tools, c.tool);
    auto inv = call(t, c.arguments);
    if (c.tool == "desktop_action") {
      // Past its batch check only with a reader; the journal is asked for first.
      auto s = package_spec("desktop_action", Effect::write, ToolFamily::DesktopAction);
      // Returning nullopt accepts any batch. The check has to be in the spec before the set is
      // made, which is why this case builds a set of its own.
      s.batch_check = [](const json::Value&, bool) { return std::nullopt; };
      PackageSet::Parts parts;
      parts.specs = {s};
      parts.computer = std::make_shared<FakeComputer>();
      auto own = PackageSet::make(std::move(parts));
      // own goes out of scope before the tool is run below, so the tool must itself keep alive
      // whatever it uses.
      t = own->tools().front();
      inv = call(t, c.arguments);
    }
    EXPECT_EQ(message(run(t, inv)), c.expected) << c.tool;
  }
  // A failed browser observation is a result naming the browser.
  auto observed = run(tool(tools, "browser_observe"), call(tool(tools, "browser_observe"), json::Object{}));
  ASSERT_TRUE(observed);
  EXPECT_EQ(json::to_string(observed->data),
            json::to_string(agent_core::invocation::observation_failure("browser").data));

  // The same cancelled token has two effects: exec returns an error, while an observation returns
  // a result that reports the failure.
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto exec = tool(tools, "exec");
  EXPECT_EQ(message(run(exec, call(exec, json::Object{{"command", "ls"}}), cancelled)),
            "Cancelled before tool dispatch");
  auto look = tool(tools, "desktop_observe");
  // Uses a run of its own so that a claim would show. The surface still belongs to run-1, which
  // took it with the desktop_observe row of the table.
  auto unseen = run(look, call(look, json::Object{}, "run-9"), cancelled);
  ASSERT_TRUE(unseen);  // an observation that did not happen is a result naming the desktop
  EXPECT_EQ(json::to_string(unseen->data),
            json::to_string(agent_core::invocation::observation_failure("desktop").data));
  EXPECT_EQ(set->surface_owner()->run_id, "run-1");  // the cancelled call claimed nothing

  ASSERT_TRUE(runtime_.block_on(set->close()));
  // Closed is checked before the arguments.
  EXPECT_EQ(message(run(exec, call(exec, json::Object{{"command", 1}}))), "Tool package closed");
  // Reconcile still answers after close and with empty arguments, unlike execute, which refuses as
  // soon as the set is closed.
  auto reconciled = runtime_.block_on(tool(tools, "read")->reconcile(call(tool(tools, "read"), json::Object{})));
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(json::to_string(reconciled->data),
            R"({"code":"outcome_unknown","invocation_id":"inv-run-1","dispatched":true})");
}

// Checks that the set hands file calls to the files tool with the same results and codes as when
// that tool is used directly. Both run and preflight skip authorization, so the scoped mode is not
// what is tested here.
TEST_F(PackageSetTest, FilesCallsThroughTheSet) {
  Permissions p;
  p.mode = Mode::scoped;
  auto set = make(p, true);
  auto tools = set->tools();
  auto read = tool(tools, "read");
  auto ok = run(read, call(read, json::Object{{"path", "a.txt"}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->data.at("content"), "alpha\n");
  ASSERT_TRUE(ok->execution);
  EXPECT_EQ(ok->data.at("path"), "a.txt");
  auto missing = run(read, call(read, json::Object{{"path", "none.txt"}}));
  ASSERT_TRUE(missing);  // a read's failure is a result
  EXPECT_EQ(missing->data.at("code"), "file_not_found");

  auto edit = tool(tools, "edit");
  auto stale = call(edit, json::Object{{"path", "a.txt"}, {"old_text", "alpha"}, {"new_text", "beta"},
                                       {"expected_hash", std::string(64, '0')}});
  // Preflight reports the stale hash without changing a.txt; the read call that follows has
  // nothing to refuse, so its inner optional is empty.
  auto refused = runtime_.block_on(edit->preflight(stale));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->data.at("code"), "file_hash_conflict");
  EXPECT_FALSE(*runtime_.block_on(read->preflight(call(read, json::Object{{"path", "a.txt"}}))));
}

// The desktop belongs to one claimant at a time, identified by run and grant revision. A new
// claimant clears what the previous one observed, and the end of the owning run releases the
// surface. The same steps are run with a driver supplied from outside and with the set's own.
TEST_F(PackageSetTest, SurfaceOwnersAndRunRelease) {
  struct Case {
    bool own;
    std::vector<std::string> cleared;  // after: run-1, run-1, run-2, run-2 at revision 2, end of run-1, end of run-2
  };
  // With the outside driver, the second run clears run-1, the new revision clears run-2, and the
  // end of run-2 clears run-2 again. The set's own driver is cleared at the same three moments,
  // but of everything, hence three times "*".
  const Case cases[] = {
      {false, {"run-1", "run-2", "run-2"}},
      {true, {"*", "*", "*"}},
  };
  for (const auto& c : cases) {
    auto computer = std::make_shared<FakeComputer>();
    std::shared_ptr<PackageSet> set;
    if (c.own) {
      set = make(Permissions{}, false, computer);
    } else {
      auto configured =
          PackageSet::with_computer(make(Permissions{}, false, std::make_shared<FakeComputer>()), computer);
      ASSERT_TRUE(configured);
      set = std::move(configured).value();
    }
    auto tools = set->tools();
    auto look = tool(tools, "desktop_observe");
    // Never executed in this test; it serves as a process tool whose end_run can release the
    // surface.
    auto exec = tool(tools, "exec");
    ASSERT_TRUE(run(look, call(look, json::Object{}, "run-1")));
    ASSERT_TRUE(run(look, call(look, json::Object{}, "run-1")));  // same run: nothing cleared
    ASSERT_TRUE(run(look, call(look, json::Object{}, "run-2")));  // clears run-1
    ASSERT_TRUE(run(look, call(look, json::Object{}, "run-2", 2)));  // a new grant revision is a new claimant
    ASSERT_TRUE(runtime_.block_on(exec->end_run("run-1")));  // not the owner: stays
    EXPECT_EQ(set->surface_owner()->grant_revision, 2u);
    ASSERT_TRUE(runtime_.block_on(look->end_run("run-2")));  // only process tools release
    ASSERT_TRUE(set->surface_owner());
    ASSERT_TRUE(runtime_.block_on(exec->end_run("run-2")));
    EXPECT_FALSE(set->surface_owner());
    // Checked before close, so whatever close does to the driver can't add to the list.
    EXPECT_EQ(computer->cleared, c.cleared) << c.own;
    ASSERT_TRUE(runtime_.block_on(set->close()));
    // Closing disconnects only the set's own driver. One supplied from outside is left connected,
    // since others may be using it.
    EXPECT_EQ(computer->disconnected, c.own);
  }
}

}  // namespace
}  // namespace kovra::tools
