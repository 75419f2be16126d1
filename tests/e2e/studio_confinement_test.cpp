// A Studio core confined by the runtime: a native test core packed with `--pack-studio`, installed,
// trusted and granted two folders, then started by `studio.core.invoke` through the sandbox. Its
// actions try the network, the runtime's state, another install's data, the person's files, the
// account database, writes outside what it was given, running a shell and the kernel's interfaces
// a core never needs, as root and again as an unprivileged account; once the runtime is killed
// nothing the core started is left; without bubblewrap no core starts at all, and the page is told
// so by the sandbox's own code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/machine_processes.hpp"
#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/sandbox_guard.hpp"
#include "support/studio_archives.hpp"
#include "support/loopback_listener.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

constexpr uid_t kUnprivilegedUid = 65534;

constexpr std::string_view kProbeManifest =
    R"({"contract":1,"id":"com.example.probe","name":{"en":"Probe","vi":"Dò"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"native","entry":"core/{os}-{arch}/studio-core","protocol":"mcp-stdio"},"actions":"core",)"
    R"("stores":[{"key":"notes","kind":"sqlite"}],)"
    R"("permissions":{"folders":[{"key":"photos","purpose":{"en":"Photos to show"},"access":"read"},)"
    R"({"key":"notes","purpose":{"en":"Notes to keep"},"access":"read_write"}]}})";

// A worker core whose actions reach its folders and its store through the worker's own API, which
// follows links: what a link leads to must still be out of reach.
constexpr std::string_view kLinkProbeManifest =
    R"({"contract":1,"id":"com.example.probejs","name":{"en":"Probe","vi":"Dò"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
    R"("stores":[{"key":"main","kind":"sqlite"}],)"
    R"("permissions":{"folders":[{"key":"photos","purpose":{"en":"Photos to show"},"access":"read"},)"
    R"({"key":"notes","purpose":{"en":"Notes to keep"},"access":"read_write"}]}})";

constexpr std::string_view kLinkProbeCore =
    R"js(var __kovraStudioModule={default:{factory:s=>({)js"
    R"js("files.read":{title:"Read",effect:"read",input:{type:"object"},run:i=>s.folders[i.folder].read(i.path)},)js"
    R"js("files.write":{title:"Write",effect:"write",input:{type:"object"},run:i=>s.folders[i.folder].write(i.path,)js"
    R"js("w")},)js"
    R"js("store.sort":{title:"Sort",effect:"write",run:()=>{const m=s.stores.main;)js"
    R"js(m.run("CREATE TABLE IF NOT EXISTS t(x)");for(let i=0;i<40;)js"
    R"js(i++)m.run("INSERT INTO t VALUES(randomblob(200000))");)js"
    R"js(return m.all("SELECT count(*) AS n FROM (SELECT x FROM t ORDER BY x)");}}})}};)js";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void place_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}


// The first `structuredContent` anywhere in a call's record: what the probe reported.
const json::Value* probe_report(const json::Value& value) {
  if (const auto* object = value.if_object()) {
    if (const auto* found = object->if_contains("structuredContent")) return found;
    for (const auto& [name, member] : *object) {
      if (const auto* found = probe_report(member)) return found;
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& member : *array) {
      if (const auto* found = probe_report(member)) return found;
    }
  }
  return nullptr;
}

// One account's world: the runtime's data folder, the person's folders and a script that starts
// the runtime as that account (root as it is; otherwise in a mount namespace of its own, then
// dropped to the account) or, when asked, with bubblewrap hidden from it.
struct Account {
  uid_t uid;
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path data = root / "runtime";
  fs::path person = root / "person";
  fs::path photos = person / "Photos";
  fs::path notes = person / "Notes";
  fs::path launcher = root / "start-runtime";

  explicit Account(uid_t account, bool without_bubblewrap = false) : uid(account) {
    fs::create_directories(data);
    place_text(photos / "seen.txt", "seen");
    fs::create_directories(notes);
    place_text(person / "diary.txt", "a person's own");
    fs::permissions(root, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(root)) (void)::chown(entry.path().c_str(), uid, uid);
    (void)::chown(root.c_str(), uid, uid);
    std::string script = "#!/bin/sh\n";
    if (uid != ::geteuid() || without_bubblewrap) {
      std::string inside;
      if (without_bubblewrap) inside += "mount --bind /dev/null /usr/bin/bwrap && ";
      inside += uid != ::geteuid() ? "exec setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                                         " --clear-groups \"$0\""
                                   : "exec \"$0\"";
      script +=
          "exec /usr/bin/unshare --mount --propagation private /bin/sh -c '" + inside + "' " KOVRA_RUNTIME_PROGRAM "\n";
    } else {
      script += "exec " KOVRA_RUNTIME_PROGRAM "\n";
    }
    place_text(launcher, script);
    fs::permissions(launcher, fs::perms(0755));
  }
};

class StudioConfinementE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_SANDBOX();
    ts::StudioFiles files = ts::minimal_studio(std::string(kProbeManifest));
    files.emplace("core/linux-x86_64/studio-core", read_whole(KOVRA_STUDIO_TEST_CORE));
    ts::write_folder(scratch.path() / "probe", files);
    package = scratch.path() / "probe.qxstudio";
    const auto packed = ts::capture_program(
        {KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / "probe").string(), package.string()});
    ASSERT_EQ(packed.status, 0) << packed.out;
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::permissions(package, fs::perms(0644));
  }

  // Installs the probe Studio, trusts it and grants its two folders; answers its install id.
  std::string install(ProjectWire& wire, const Account& account) {
    // The catalog serves a signed-in account only, cores included.
    EXPECT_TRUE(wire.call("account.session", json::Object{{"identity", "person@example.com"}}).ok());
    const auto installed = wire.call("studio.package.install", json::Object{{"path", package.string()}});
    EXPECT_TRUE(installed.ok()) << json::to_string(installed.reply);
    if (!installed.ok()) return {};
    std::string id(installed.result().at("studio").at("id").as_string());
    EXPECT_TRUE(wire.call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}}).ok());
    for (const auto& [key, path] : {std::pair{"photos", account.photos}, std::pair{"notes", account.notes}}) {
      const auto granted =
          wire.call("studio.folder.grant", json::Object{{"id", id}, {"key", key}, {"path", path.string()}});
      EXPECT_TRUE(granted.ok()) << json::to_string(granted.reply);
    }
    return id;
  }

  static json::Value probe(ProjectWire& wire, const std::string& id, std::string_view action,
                           json::Object arguments = {}) {
    const auto answer =
        wire.call("studio.core.invoke", json::Object{{"id", id}, {"action", action}, {"arguments", arguments}});
    if (!answer.ok()) return answer.reply;
    const auto* report = probe_report(answer.result());
    return report != nullptr ? *report : answer.result();
  }

  // A worker core's file and store actions as one account, with links planted in its grants.
  void worker_links_as(uid_t uid) {
    ts::StudioFiles files = ts::minimal_studio(std::string(kLinkProbeManifest));
    files.emplace("core/core.js", std::string(kLinkProbeCore));
    ts::write_folder(scratch.path() / "probejs", files);
    const fs::path worker_package = scratch.path() / "probejs.qxstudio";
    const auto packed = ts::capture_program(
        {KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / "probejs").string(), worker_package.string()});
    ASSERT_EQ(packed.status, 0) << packed.out;
    package = worker_package;

    Account account(uid);
    ProjectWire wire(account.data, {}, account.launcher.string());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    const std::string id = install(wire, account);
    ASSERT_FALSE(id.empty());
    fs::create_symlink("/etc/passwd", account.photos / "passwd");
    fs::create_symlink(account.data / "state.sqlite", account.photos / "state");
    fs::create_symlink(account.person / "diary.txt", account.photos / "diary");
    fs::create_symlink(account.photos, account.notes / "photos");

    struct Row {
      std::string name;
      std::string action;
      json::Object arguments;
      bool completes;
    };
    const std::vector<Row> rows = {
        {"a granted file", "files.read", {{"folder", "photos"}, {"path", "seen.txt"}}, true},
        {"a link to the account database", "files.read", {{"folder", "photos"}, {"path", "passwd"}}, false},
        {"a link to the runtime's database", "files.read", {{"folder", "photos"}, {"path", "state"}}, false},
        {"a link to the person's other files", "files.read", {{"folder", "photos"}, {"path", "diary"}}, false},
        {"writing a read_write grant", "files.write", {{"folder", "notes"}, {"path", "made.txt"}}, true},
        {"writing through a link into a read-only grant",
         "files.write",
         {{"folder", "notes"}, {"path", "photos/made.txt"}},
         false},
        {"a store's temporary files", "store.sort", {}, true},
    };
    for (const auto& row : rows) {
      const auto answer = wire.call("studio.core.invoke",
                                    json::Object{{"id", id}, {"action", row.action}, {"arguments", row.arguments}});
      ASSERT_TRUE(answer.ok()) << row.name << ": " << json::to_string(answer.reply);
      EXPECT_EQ(answer.result().at("status"), json::Value(row.completes ? "completed" : "failed"))
          << row.name << ": " << json::to_string(answer.result());
    }
    EXPECT_EQ(read_whole(account.notes / "made.txt"), "w");
    EXPECT_FALSE(fs::exists(account.photos / "made.txt"));
  }

  // Every probe as one account: what the core reaches and what it does not.
  void confined_as(uid_t uid) {
    Account account(uid);
    kovra::testing::LoopbackListener tcp;
    const int port = tcp.port();
    ASSERT_NE(port, 0);
    ProjectWire wire(account.data, {}, account.launcher.string());
    ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
    const std::string id = install(wire, account);
    ASSERT_FALSE(id.empty());
    const fs::path studios = account.data / "studios";
    const fs::path own_data = studios / id / "data";
    // Another install's data, as the runtime lays it out.
    place_text(studios / "0a1b2c3d-0000-4000-8000-000000000000" / "data" / "private.txt", "another install");

    struct Row {
      std::string name;
      std::string action;
      json::Object arguments;
      bool reached;
    };
    const std::vector<Row> rows = {
        {"a loopback port the test listens on", "probe.connect", {{"port", port}}, false},
        {"a name", "probe.resolve", {{"name", "localhost"}}, false},
        {"the runtime's database", "probe.read", {{"path", (account.data / "state.sqlite").string()}}, false},
        {"another install's data",
         "probe.read",
         {{"path", (studios / "0a1b2c3d-0000-4000-8000-000000000000" / "data" / "private.txt").string()}},
         false},
        {"the person's own files", "probe.read", {{"path", (account.person / "diary.txt").string()}}, false},
        {"the account's home", "probe.read", {{"path", "/root"}}, false},
        {"the account database", "probe.read", {{"path", "/etc/passwd"}}, false},
        {"a read-only grant", "probe.read", {{"path", (account.photos / "seen.txt").string()}}, true},
        {"writing its data folder", "probe.write", {{"path", (own_data / "made.txt").string()}, {"text", "d"}}, true},
        {"writing a read_write grant",
         "probe.write",
         {{"path", (account.notes / "made.txt").string()}, {"text", "n"}},
         true},
        {"writing a read-only grant",
         "probe.write",
         {{"path", (account.photos / "made.txt").string()}, {"text", "x"}},
         false},
        {"writing beside its data",
         "probe.write",
         {{"path", (studios / id / "made.txt").string()}, {"text", "x"}},
         false},
        {"writing the root", "probe.write", {{"path", "/made.txt"}, {"text", "x"}}, false},
        {"running a shell", "probe.exec", {{"path", "/bin/sh"}}, false},
    };
    for (const auto& row : rows) {
      const json::Value outcome = probe(wire, id, row.action, row.arguments);
      ASSERT_TRUE(outcome.is_object() && outcome.as_object().contains("ok"))
          << row.name << ": " << json::to_string(outcome);
      EXPECT_EQ(outcome.at("ok"), json::Value(row.reached)) << row.name << ": " << json::to_string(outcome);
    }
    EXPECT_EQ(read_whole(account.notes / "made.txt"), "n");
    EXPECT_FALSE(fs::exists(account.photos / "made.txt"));

    // The kernel's interfaces a core never needs are refused by the sandbox's filter, each with its
    // own answer (most would answer otherwise without it: a socket would open, a bad pointer or
    // descriptor would be named); plain calls still work. A worker core's script reaches none of
    // them: its only way out of the engine is the host object.
    struct Call {
      std::string name;
      std::string error;  // empty: the call returns
    };
    const std::vector<Call> calls = {
        {"io_uring_setup", "EPERM"},  {"io_uring_enter", "EPERM"},     {"io_uring_register", "EPERM"},
        {"userfaultfd", "EPERM"},     {"bpf", "EPERM"},                {"perf_event_open", "EPERM"},
        {"keyctl", "EPERM"},          {"add_key", "EPERM"},            {"request_key", "EPERM"},
        {"ptrace", "EPERM"},          {"process_vm_readv", "EPERM"},   {"process_vm_writev", "EPERM"},
        {"pidfd_getfd", "EPERM"},     {"mount", "EPERM"},              {"umount2", "EPERM"},
        {"pivot_root", "EPERM"},      {"move_mount", "EPERM"},         {"open_tree", "EPERM"},
        {"fsopen", "EPERM"},          {"fsconfig", "EPERM"},           {"fsmount", "EPERM"},
        {"fspick", "EPERM"},          {"mount_setattr", "EPERM"},      {"unshare", "EPERM"},
        {"setns", "EPERM"},           {"clone.namespace", "EPERM"},    {"clone3", "ENOSYS"},
        {"kexec_load", "EPERM"},      {"kexec_file_load", "EPERM"},    {"init_module", "EPERM"},
        {"finit_module", "EPERM"},    {"delete_module", "EPERM"},      {"reboot", "EPERM"},
        {"swapon", "EPERM"},          {"swapoff", "EPERM"},            {"socket.inet", "EACCES"},
        {"socket.netlink", "EACCES"}, {"socketpair", "EACCES"},        {"getpid", ""},
    };
    for (const auto& call : calls) {
      const json::Value outcome = probe(wire, id, "probe.syscall", {{"name", call.name}});
      const json::Value expected = call.error.empty() ? json::Value(json::Object{{"ok", true}})
                                                      : json::Value(json::Object{{"ok", false}, {"error", call.error}});
      EXPECT_EQ(outcome, expected) << call.name << ": " << json::to_string(outcome);
    }

    // Of the runtime's data folder the core sees the way to its own data and nothing else: not
    // the database, its journal, the key material or the logs.
    EXPECT_EQ(json::to_string(probe(wire, id, "probe.read", {{"path", account.data.string()}})),
              R"({"ok":true,"entries":1})");
    for (const auto& entry : fs::directory_iterator(account.data)) {
      if (entry.path().filename() == "studios") continue;
      EXPECT_EQ(probe(wire, id, "probe.read", {{"path", entry.path().string()}}).at("ok"), json::Value(false))
          << entry.path();
    }

    // Killed, the runtime takes its core and whatever the core started with it.
    const std::string marker = (studios / id).string();
    ASSERT_EQ(probe(wire, id, "probe.linger").at("ok"), json::Value(true));
    EXPECT_TRUE(process_running(marker));
    wire.program().kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_running(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(process_running(marker));
  }

  TempDir scratch;
  fs::path package;
};

TEST_F(StudioConfinementE2E, ACoreReachesOnlyItsOwnAsRoot) { confined_as(::geteuid()); }

TEST_F(StudioConfinementE2E, ACoreReachesOnlyItsOwnAsAnUnprivilegedAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  confined_as(kUnprivilegedUid);
}

// The worker follows links in a granted folder as the notes decide; the sandbox is what stops them.
// Its store's temporary files (a sort larger than the cache) go to the data folder, the only place it may write.
TEST_F(StudioConfinementE2E, AWorkerCoreFollowsLinksOnlyIntoWhatItMayReach) { worker_links_as(::geteuid()); }

TEST_F(StudioConfinementE2E, AWorkerCoreFollowsLinksOnlyIntoWhatItMayReachAsAnUnprivilegedAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  worker_links_as(kUnprivilegedUid);
}

TEST_F(StudioConfinementE2E, WithoutBubblewrapNoCoreStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding bubblewrap needs a mount namespace";
  Account account(::geteuid(), true);
  ProjectWire wire(account.data, {}, account.launcher.string());
  ASSERT_TRUE(wire.initialised()) << json::to_string(wire.init_reply);
  const std::string id = install(wire, account);
  ASSERT_FALSE(id.empty());
  const auto answer = wire.call("studio.core.invoke",
                                json::Object{{"id", id}, {"action", "probe.read"}, {"arguments", json::Object{}}});
  EXPECT_FALSE(answer.ok()) << json::to_string(answer.reply);
  // The page is told the sandbox is missing, not that some connection failed.
  EXPECT_EQ(answer.code(), "RUNTIME_ERROR");
  EXPECT_EQ(answer.message(), "sandbox_unavailable");
  const auto listed = wire.call("studio.tools", json::Object{{"id", id}});
  EXPECT_EQ(listed.message(), "sandbox_unavailable") << json::to_string(listed.reply);
  EXPECT_FALSE(process_running((account.data / "studios" / id).string()));
}

}  // namespace
}  // namespace kovra::e2e
