// The device's tool packages: what each group lends, one build per group under the map's lock,
// failed builds that leave the map as it was, the closes of release and clean-up (one package that
// cannot close stops neither the others nor any worker), and a lent tool that really reads the
// lent folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/device_tools/computer_readiness.hpp"
#include "kovra/runtime/device_tools/device_packages.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/tools_browser/browser_worker.hpp"
#include "kovra/tools_shell/processes.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::device_tools {
namespace {

using testing::MethodFixture;

std::vector<std::string> tool_ids(const std::shared_ptr<tools::PackageSet>& set) {
  std::vector<std::string> out;
  for (const auto& spec : set->specs()) out.push_back(spec.name);
  return out;
}

class DevicePackages : public ::testing::Test {
 public:
  void SetUp() override {
    // As in the program: a worker that ends before reading its input shows as a failed write,
    // not as a signal that ends the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "note.txt") << "lent text";
    grant.version = 3;
    grant.mode = protocol::PermissionMode::scoped;
    grant.workspace = std::filesystem::canonical(folder).string();
    grant.revision = 3;
    grant.shell = protocol::ShellAccess::sandbox;
  }

  Result<std::shared_ptr<tools::PackageSet>> package(std::string group, protocol::Permissions with) {
    PackageInputs inputs{f.services, nullptr};
    return f.runtime.block_on(package_for(f.subsystems->device_tools, std::move(group), std::move(with), inputs));
  }
  Result<std::shared_ptr<tools::PackageSet>> package(std::string group) { return package(std::move(group), grant); }

  std::vector<std::string> groups() { return f.runtime.block_on(built_groups(f.subsystems->device_tools)); }

  // The runtime's browser settings as `runtime.init` leaves them.
  void browser_settings(std::string node, std::string worker) {
    auto service = std::make_shared<services::browser::BrowserService>();
    service->profile_dir = f.dir / "browser-profile";
    service->node_path = std::move(node);
    service->worker_script = std::move(worker);
    service->executor = f.runtime.executor();
    service->clock = async::steady_clock(f.runtime.executor());
    f.services->browser = std::move(service);
  }

  MethodFixture f;
  std::filesystem::path folder = f.dir / "lent";
  protocol::Permissions grant;
};

// A group lends exactly its families; no group lends the interaction or history tools. This test
// program has no capture helper beside it, so the computer group lends nothing and its calls are
// refused as tools the device does not hold.
TEST_F(DevicePackages, EachGroupLendsOnlyItsOwnFamilies) {
  auto coding = package("coding");
  ASSERT_TRUE(coding) << coding.error().message;
  const auto lent = tool_ids(*coding);
  for (const char* id : {"read", "list", "find", "search", "edit", "write", "archive_create"}) {
    EXPECT_NE(std::find(lent.begin(), lent.end(), id), lent.end()) << id;
  }
  for (const char* id : {"request_user", "browser_observe", "desktop_observe", "conversation_search"}) {
    EXPECT_EQ(std::find(lent.begin(), lent.end(), id), lent.end()) << id;
  }
  // The sandboxed shell is lent where bubblewrap runs.
  EXPECT_EQ(std::find(lent.begin(), lent.end(), "exec") != lent.end(), platform::Sandbox::available());
  EXPECT_FALSE(native_available());
  auto computer = package("computer");
  ASSERT_TRUE(computer) << computer.error().message;
  EXPECT_TRUE(tool_ids(*computer).empty());
  // The shared computer session replaces the set's own; the set stays in the map without tools.
  EXPECT_EQ((*computer)->computer(), std::static_pointer_cast<tools::ComputerSession>(f.services->computer));
  EXPECT_EQ(groups(), (std::vector<std::string>{"coding", "computer"}));
}

TEST_F(DevicePackages, AGroupIsBuiltOnceAndSharedByLaterCalls) {
  auto first = package("coding");
  ASSERT_TRUE(first) << first.error().message;
  protocol::Permissions other = grant;
  other.mode = protocol::PermissionMode::read_only;
  auto second = package("coding", other);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(groups(), std::vector<std::string>{"coding"});
}

TEST_F(DevicePackages, AFailedBuildLeavesTheMapAsItWas) {
  struct Case {
    std::string name;
    std::string group;
    std::function<void(DevicePackages&, protocol::Permissions&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown group", "painting", [](DevicePackages&, protocol::Permissions&) {},
       "Tool package unavailable: painting"},
      {"mcp", "mcp", [](DevicePackages&, protocol::Permissions&) {}, "MCP connection configuration required"},
      {"no browser settings", "browser", [](DevicePackages&, protocol::Permissions&) {},
       "Browser worker configuration required"},
      {"relative worker", "browser",
       [](DevicePackages& t, protocol::Permissions&) { t.browser_settings("/usr/bin/node", "worker.js"); },
       "Browser paths must be absolute"},
      {"empty node", "browser",
       [](DevicePackages& t, protocol::Permissions&) { t.browser_settings("", "/srv/worker.js"); },
       "Browser paths must be absolute"},
      // The worker starts and ends before it answers `connect`: the build stops it and fails.
      {"worker that exits", "browser",
       [](DevicePackages& t, protocol::Permissions&) {
         std::ofstream(t.f.dir / "exits.sh") << "exit 0\n";
         t.browser_settings("/bin/sh", (t.f.dir / "exits.sh").string());
       },
       ""},
      {"folder gone", "coding",
       [](DevicePackages& t, protocol::Permissions& g) { g.workspace = (t.f.dir / "gone").string(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Permissions with = grant;
    c.arrange(*this, with);
    auto built = package(c.group, with);
    ASSERT_FALSE(built);
    if (!c.error.empty()) {
      EXPECT_EQ(built.error().message, c.error);
    }
    EXPECT_TRUE(groups().empty());
  }
  // The next call tries again from the start.
  auto coding = package("coding");
  ASSERT_TRUE(coding) << coding.error().message;
}

// Without a granted folder the package has no workspace, and its file calls are refused.
TEST_F(DevicePackages, AGrantWithoutAFolderBuildsAPackageWithoutAWorkspace) {
  protocol::Permissions bare = grant;
  bare.workspace.reset();
  bare.shell = protocol::ShellAccess::disabled;  // a shell needs a folder to run in
  auto coding = package("coding", bare);
  ASSERT_TRUE(coding) << coding.error().message;
  EXPECT_EQ((*coding)->files()->workspace, nullptr);
}

TEST_F(DevicePackages, ALentReadToolReadsTheLentFolder) {
  auto coding = package("coding");
  ASSERT_TRUE(coding) << coding.error().message;
  auto read = (*coding)->tool("read");
  ASSERT_NE(read, nullptr);
  agent_types::Invocation call;
  call.id = "11111111-2222-4333-8444-555555555555";
  call.session_id = "s";
  call.run_id = "cr1";
  call.tool = read->definition();
  call.arguments = json::Object{{"path", "note.txt"}};
  agent_core::ports::ExecuteContext context;
  auto result = f.runtime.block_on(read->execute(call, context));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(json::to_string(result->data).find("lent text"), std::string::npos) << json::to_string(result->data);
}

TEST_F(DevicePackages, ClosingARunKeepsThePackagesAndClosingAllEmptiesTheMap) {
  auto coding = package("coding");
  ASSERT_TRUE(coding) << coding.error().message;
  auto state = f.subsystems->device_tools;
  ASSERT_TRUE(f.runtime.block_on(close_run_sessions(state, "cr1")));
  EXPECT_EQ(groups(), std::vector<std::string>{"coding"});
  EXPECT_FALSE((*coding)->closed());
  ASSERT_TRUE(f.runtime.block_on(close_all(state)));
  EXPECT_TRUE(groups().empty());
  EXPECT_TRUE((*coding)->closed());
  // A later call builds a fresh package.
  auto again = package("coding");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(again->get(), coding->get());
}

// Keeps nothing: the closes below need records, not their rows.
class NoProcessRows final : public tools_shell::processes::ProcessStore {
 public:
  async::Task<Result<std::vector<tools_common::process::ReadOnlyResource>>> skill_resources(std::string) override {
    co_return std::vector<tools_common::process::ReadOnlyResource>();
  }
  async::Task<Result<void>> save(std::string, std::string, std::string, std::string, json::Value) override {
    co_return ok();
  }
  async::Task<Result<json::Array>> active_records() override { co_return json::Array(); }
};

// A worker that runs while its lease file is there, as the shell worker does, and while a hold file
// beside it is: the test swaps the lease for a folder without the command ending in between.
constexpr const char* kLeaseWorker = R"SH(#!/bin/sh
lease=$(printf '%s' "$2" | sed -n 's/.*"lease_path":"\([^"]*\)".*/\1/p')
echo ready
while [ -e "$lease" ] || [ -e "$0.hold" ]; do sleep 0.02; done
exit 125
)SH";

// Three packages, each with a browser worker of its own; the middle one runs a command whose lease
// cannot be withdrawn (it became a folder), so its close fails. The close still ends every
// package and every worker, and reports that failure; the map stays for the next try.
TEST_F(DevicePackages, OnePackageThatCannotCloseStopsNoOtherClose) {
  const auto leases = f.dir / "leases";
  std::filesystem::create_directories(leases);
  const auto worker = f.dir / "lease-worker";
  std::ofstream(worker) << kLeaseWorker;
  ::chmod(worker.c_str(), 0755);
  std::ofstream(worker.string() + ".hold") << "";
  tools_shell::processes::Settings settings;
  settings.worker = worker.string();
  settings.lease_folder = leases.string();
  settings.blocking = f.runtime.blocking_executor();
  settings.clock = async::steady_clock(f.runtime.executor());
  settings.journal_failed = [] { ADD_FAILURE() << "a process record was refused"; };
  auto table = std::make_shared<tools_shell::processes::Processes>(std::make_shared<NoProcessRows>(), settings);
  auto opened = tools_files::Workspace::open_with_directory(folder.string(), false, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message;
  auto workspace = std::make_shared<const tools_files::Workspace>(std::move(*opened));
  tools_shell::processes::ShellGrant shell;
  shell.shell = tools_common::permissions::ShellMode::sandbox;
  shell.available = true;
  auto started = f.runtime.block_on(
      tools_shell::processes::start(*table, "cr1", shell, json::Object{{"command", "sleep"}}, workspace));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->at("status"), json::Value("running")) << json::to_string(*started);
  std::filesystem::path lease;
  for (const auto& entry : std::filesystem::directory_iterator(leases)) lease = entry.path();
  ASSERT_FALSE(lease.empty());
  std::filesystem::remove(lease);
  std::filesystem::create_directories(lease / "kept");

  // A browser worker that only runs, until it is killed.
  const auto browser_worker = f.dir / "browser-worker.sh";
  std::ofstream(browser_worker) << "exec sleep 300\n";
  auto& sets = f.subsystems->device_tools->packages = std::make_shared<PackageSets>();
  std::vector<std::shared_ptr<tools::PackageSet>> closing;
  std::vector<pid_t> workers;
  for (const char* group : {"a-browser", "b-coding", "c-browser"}) {
    tools::PackageSet::Parts parts;
    if (std::string_view(group) == "b-coding") parts.processes = table;
    auto set = tools::PackageSet::make(std::move(parts));
    auto browser = tools_browser::Browser::spawn("/bin/sh", browser_worker.string(), f.runtime.executor(),
                                                 async::steady_clock(f.runtime.executor()));
    ASSERT_TRUE(browser) << browser.error().message;
    workers.push_back((*browser)->pid());
    closing.push_back(set);
    sets->sets.emplace(group, DevicePackage{set, *browser});
  }

  auto closed = f.runtime.block_on(close_all(f.subsystems->device_tools));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "process_stop_unconfirmed") << closed.error().message;
  for (const auto& set : closing) EXPECT_TRUE(set->closed());
  for (const pid_t pid : workers) EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " still runs";
  EXPECT_EQ(groups(), (std::vector<std::string>{"a-browser", "b-coding", "c-browser"}));

  // The lease can go now; the command ends, and the next clean-up empties the map.
  std::filesystem::remove_all(lease);
  std::filesystem::remove(worker.string() + ".hold");
  ASSERT_TRUE(f.runtime.block_on(table->stop_run(std::nullopt, false)));
  ASSERT_TRUE(f.runtime.block_on(close_all(f.subsystems->device_tools)));
  EXPECT_TRUE(groups().empty());
}

TEST(DevicePackageConfig, TheCloudProfileSitsBesideTheRuntimesOwn) {
  EXPECT_EQ(with_file_name("/data/browser-profile", kCloudBrowserProfile), "/data/cloud-browser-profile");
  EXPECT_EQ(with_file_name("/data/\xff/browser-profile", kCloudBrowserProfile),
            "/data/\xEF\xBF\xBD/cloud-browser-profile");
}

TEST(DevicePackageConfig, OnlyABooleanTrueMeansAScreenIsShared) {
  EXPECT_TRUE(status_connected(json::parse(R"({"connected":true})").value()));
  for (const char* status : {R"({"connected":"true"})", R"({"connected":1})", R"({})", "null", "true"}) {
    EXPECT_FALSE(status_connected(json::parse(status).value())) << status;
  }
}

}  // namespace
}  // namespace kovra::runtime::device_tools
