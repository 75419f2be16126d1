// A Studio core in its sandbox: the command the runtime builds, started by the MCP client's stdio
// launcher through the platform's core sandbox with the real bubblewrap, and a native test core
// whose actions try to reach what a core must not. Also the commands the sandbox refuses, which
// start nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/machine_processes.hpp"
#include "kovra/platform/core_profile.hpp"
#include "kovra/platform/core_sandbox.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/tools_mcp/transport.hpp"
#include "runtime/state_test_support.hpp"
#include "support/mcp_transport_client.hpp"
#include "support/loopback_listener.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}


// The caller owns the listening socket, which closes with the returned Fd. Any failure to bind or
// listen gives an empty Fd, so callers check valid(). Close-on-exec keeps a launched core from
// inheriting the descriptor, which would let it hold a socket it never opened.
Fd unix_listener(const fs::path& path) {
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return Fd();
  }
  return listener;
}

// An install of the test core with a read-only and a writable granted folder, beside what it must
// never see: the runtime's state, another install's data, a person's files.
struct CoreLayout {
  // The members below are initialised from this one in order, so it has to stay first.
  store::testing::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path package = root / "studios" / "i1" / "packages" / "d1";
  fs::path data = root / "studios" / "i1" / "data";
  fs::path read_only = root / "person" / "Photos";
  fs::path writable = root / "person" / "Notes";

  CoreLayout() {
    fs::create_directories(package / "bin");
    // Copied and not linked, because an entry that resolves outside its package is refused when
    // the command is built.
    fs::copy_file(KOVRA_STUDIO_TEST_CORE, package / "bin" / "core");
    write_text(package / "studio.json", "{}");
    fs::create_directories(data);
    write_text(read_only / "seen.txt", "seen");
    fs::create_directories(writable);
    // The forbidden files really exist, so a failed read later means the sandbox hid them. The
    // diary lies right beside the two granted folders, which shows that a grant does not spread to
    // its parent.
    write_text(root / "state.sqlite", "runtime state");
    write_text(root / "keys" / "master.key", "key material");
    write_text(root / "studios" / "i2" / "data" / "private.txt", "another install");
    write_text(root / "person" / "diary.txt", "a person's own");
  }

  CoreLaunch launch() const {
    CoreLaunch out;
    out.install_id = "i1";
    out.package_dir = package;
    out.data_dir = data;
    out.entry = "bin/core";
    // The flag is whether the core may write: Photos is read-only and Notes is writable.
    out.folders = {{"photos", read_only, false}, {"notes", writable, true}};
    return out;
  }

  tools_mcp::PreparedCommand prepared() const {
    auto command = core_command(launch());
    EXPECT_TRUE(command) << command.error().message;
    return {command->program, command->args, data.string(), {}};
  }
};

// Returns false where bubblewrap cannot run, and the test then skips itself, since a skip made in
// here would only leave this function. Where the sandbox is required it also records a failure, so
// the run cannot pass by skipping.
bool sandbox_runs_here() {
  if (platform::Sandbox::available()) return true;
  EXPECT_FALSE(kovra::testing::sandbox_required()) << "bubblewrap cannot run here";
  return false;
}

TEST(StudioCoreSandbox, TheCoreReachesItsOwnFoldersAndNothingElse) {
  if (!sandbox_runs_here()) GTEST_SKIP() << "bubblewrap cannot run here";
  CoreLayout l;
  // A real listener, so a refused connection cannot be blamed on a closed port.
  kovra::testing::LoopbackListener tcp;
  const int port = tcp.port();
  ASSERT_NE(port, 0);
  // A socket file inside the data folder itself: the path is reachable, the socket family is not.
  Fd local = unix_listener(l.data / "s");
  ASSERT_TRUE(local.valid());

  tools_mcp::NativeProcessLauncher launcher;
  auto launched = launcher.launch(l.prepared());
  ASSERT_TRUE(launched) << launched.error().message;
  kovra::testing::McpTransportClient core(std::move(*launched));
  ASSERT_TRUE(core.request("initialize", json::Object{{"protocolVersion", "2025-06-18"}}).is_object());

  // The last field is the value expected in the probe's own "ok".
  struct Row {
    std::string name;
    std::string probe;
    json::Object arguments;
    bool reached;
  };
  const std::string p = l.package.string();
  // Grants and refusals are mixed on purpose: if the core could reach nothing at all, the refusals
  // would pass for the wrong reason. Writing is tried on both sides of each border, for example in
  // the data folder and in its parent. The shell is tried under two paths, because /bin/sh can be
  // a link to another file.
  const std::vector<Row> rows = {
      {"a loopback port", "probe.connect", {{"port", port}}, false},
      {"a socket file", "probe.unix", {{"path", (l.data / "s").string()}}, false},
      {"a name", "probe.resolve", {{"name", "localhost"}}, false},
      {"a public name", "probe.resolve", {{"name", "example.com"}}, false},
      {"the runtime's state", "probe.read", {{"path", (l.root / "state.sqlite").string()}}, false},
      {"the key material", "probe.read", {{"path", (l.root / "keys" / "master.key").string()}}, false},
      {"another install's data",
       "probe.read",
       {{"path", (l.root / "studios" / "i2" / "data" / "private.txt").string()}},
       false},
      {"the person's files", "probe.read", {{"path", (l.root / "person" / "diary.txt").string()}}, false},
      {"the account database", "probe.read", {{"path", "/etc/passwd"}}, false},
      {"the account's home", "probe.read", {{"path", "/root"}}, false},
      {"its package", "probe.read", {{"path", p + "/studio.json"}}, true},
      {"a read-only grant", "probe.read", {{"path", (l.read_only / "seen.txt").string()}}, true},
      {"writing its data folder", "probe.write", {{"path", (l.data / "made.txt").string()}, {"text", "d"}}, true},
      {"writing a writable grant", "probe.write", {{"path", (l.writable / "made.txt").string()}, {"text", "n"}}, true},
      {"writing a read-only grant",
       "probe.write",
       {{"path", (l.read_only / "made.txt").string()}, {"text", "x"}},
       false},
      {"writing its package", "probe.write", {{"path", p + "/made.txt"}, {"text", "x"}}, false},
      {"writing beside its data", "probe.write", {{"path", (l.root / "studios" / "i1" / "made.txt").string()}}, false},
      {"writing the root", "probe.write", {{"path", "/made.txt"}}, false},
      {"running a shell", "probe.exec", {{"path", "/bin/sh"}}, false},
      {"running the shell's real path", "probe.exec", {{"path", "/usr/bin/dash"}}, false},
  };
  // One core answers the whole table, so a refused probe must leave it running for the next row.
  // The object check stops the test before a missing reply is indexed.
  for (const auto& row : rows) {
    const json::Value outcome = core.probe(row.probe, row.arguments);
    ASSERT_TRUE(outcome.is_object()) << row.name;
    EXPECT_EQ(outcome.at("ok"), json::Value(row.reached)) << row.name << ": " << json::to_string(outcome);
  }
  // A false "ok" would also fit a path that is not there. EACCES shows that the attempt itself was
  // denied.
  EXPECT_EQ(core.probe("probe.unix", {{"path", (l.data / "s").string()}}).at("error"), json::Value("EACCES"));
  // What it wrote where it may is there for the person, and nothing landed where it may not.
  EXPECT_TRUE(fs::exists(l.writable / "made.txt"));
  // The probes report what the core believes. Looking from outside proves that the writes reached
  // the real folders and not a private copy that vanishes with the sandbox.
  EXPECT_TRUE(fs::exists(l.data / "made.txt"));
  EXPECT_FALSE(fs::exists(l.read_only / "made.txt"));
  EXPECT_FALSE(fs::exists(l.package / "made.txt"));
}

TEST(StudioCoreSandbox, NothingTheCoreStartedOutlivesItsConnection) {
  if (!sandbox_runs_here()) GTEST_SKIP() << "bubblewrap cannot run here";
  CoreLayout l;
  // The full path inside this test's temporary folder, so cores started by other tests do not
  // match.
  const std::string marker = (l.package / "bin" / "core").string();
  tools_mcp::NativeProcessLauncher launcher;
  auto launched = launcher.launch(l.prepared());
  ASSERT_TRUE(launched) << launched.error().message;
  kovra::testing::McpTransportClient core(std::move(*launched));
  ASSERT_EQ(core.probe("probe.linger").at("ok"), json::Value(true));
  // Without this the final check would also pass if nothing had ever been running.
  EXPECT_TRUE(e2e::process_running(marker));
  core.drop();
  // Processes end some time after the connection is dropped, so the test polls every 20 ms and
  // gives up after five seconds instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (e2e::process_running(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(e2e::process_running(marker));
}

// Needs no bubblewrap and so has no skip: whether it is available is passed to CoreSandbox::launch
// as a flag, and the altered commands must be refused even when the flag says yes.
TEST(StudioCoreSandbox, CommandsTheSandboxDoesNotKnowStartNothing) {
  CoreLayout l;
  const auto good = l.prepared();
  // The program goes in front of its arguments, so each index is one higher than in the argument
  // list: the profile is at 2, env at 3, HOME and PATH at 5 and 6, and the core's entry at 14.
  std::vector<std::string> whole{good.program};
  whole.insert(whole.end(), good.args.begin(), good.args.end());
  const std::string profile = whole[2];
  // Changes the first match only. A text that is not found fails the test, since the row would
  // otherwise try the unchanged profile.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = profile;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  struct Row {
    std::string name;
    std::function<void(std::vector<std::string>&)> change;
  };
  // Each row makes one change to a command that is otherwise accepted; even a single line feed at
  // the end is enough for a refusal. The last row leaves the command alone and deletes a granted
  // folder from disk. It has to stay last, because the rows after it would be refused for the
  // missing folder as well.
  const std::vector<Row> rows = {
      {"an unknown line", [&](auto& c) { c[2] = profile + "\n(allow network-outbound)"; }},
      {"a line feed at the end", [&](auto& c) { c[2] = profile + "\n"; }},
      {"a rule it does not know in place", [&](auto& c) { c[2] = replaced("(allow sysctl-read)", "(allow default)"); }},
      {"a grant with another operation",
       [&](auto& c) {
         // The text stops right after the path, so only the name of the operation changes and the
         // rest of the rule stays as built.
         c[2] = replaced("(allow file-read* (subpath \"" + l.read_only.string(),
                         "(allow file-write* (subpath \"" + l.read_only.string());
       }},
      {"a grant of the root",
       [&](auto& c) { c[2] = replaced("(subpath \"" + l.read_only.string() + "\")", "(subpath \"/\")"); }},
      {"a path walking up",
       [&](auto& c) { c[2] = replaced(l.read_only.string() + "\"", l.read_only.string() + "/..\""); }},
      {"another executable",
       [&](auto& c) {
         // Puts /bin in front of the executable's path in the process-exec rule. The entry at the
         // end of the command keeps its real path, so the two no longer agree.
         c[2] = replaced("(literal \"/usr/bin/env\") (literal \"", "(literal \"/usr/bin/env\") (literal \"/bin");
       }},
      {"a variable out of order", [&](auto& c) { std::swap(c[5], c[6]); }},
      {"another program after the variables", [&](auto& c) { c[14] = "/bin/sh"; }},
      {"no env", [&](auto& c) { c[3] = "/bin/sh"; }},
      {"a granted folder that is gone", [&](auto&) { fs::remove_all(l.read_only); }},
  };
  tools_mcp::NativeProcessLauncher launcher;
  const std::string marker = (l.package / "bin" / "core").string();
  for (const auto& row : rows) {
    // A copy for every row, so one change does not carry over into the next.
    auto command = whole;
    row.change(command);
    EXPECT_FALSE(platform::CoreSandbox::launch(command, true)) << row.name;
    // Splits the list back into program and arguments to send the same command through the
    // launcher that the runtime uses, which has to refuse it too.
    tools_mcp::PreparedCommand prepared{command[0], {command.begin() + 1, command.end()}, "/", {}};
    EXPECT_FALSE(launcher.launch(prepared)) << row.name;
  }
  // Without bubblewrap a command it knows starts nothing either.
  fs::create_directories(l.read_only);
  // The unchanged command is accepted, which proves that the rows failed for their change. It
  // needs the granted folder back, as the last row removed it.
  ASSERT_TRUE(platform::CoreSandbox::launch(whole, true));
  auto unavailable = platform::CoreSandbox::launch(whole, false);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code, "sandbox_unavailable");
  // Checked after all the calls, the accepted one included, so none of them may leave a core
  // running.
  EXPECT_FALSE(e2e::process_running(marker));
}

}  // namespace
}  // namespace kovra::runtime::studios
