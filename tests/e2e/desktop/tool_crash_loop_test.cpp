// The installed runtime killed with SIGKILL at random moments of its tools' calls and of skill
// imports, each kill followed by a start. The calls: an observation of the shared screen and an
// action on it (the real capture helper, a GTK application), a browser step in headless Chromium
// through the test extension, a host-shell command whose child leaves its session; the imports:
// inspections of a repository the loopback git server sends slowly, and installs of its skill.
// After every start each tool is admitted again (its next run's first calls go ahead), no staging
// folder is left and no cut import still reads as under way; 2 s after every kill no process the
// runtime had below it still runs. Those processes are found by what the test saw below the
// runtime (each thread's list of children, walked down) from the round's cut call until the kill,
// and below them since: a process that leaves its session stays below the subreaper that started
// it, so it is seen too. scripts/tool-crash-loop runs the case at full size.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "desktop/installed_runtime.hpp"
#include "desktop/observed_controls.hpp"
#include "desktop_session.hpp"
#include "e2e/chromium_peer.hpp"
#include "e2e/machine_processes.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/git_peer.hpp"

namespace kovra::e2e {
namespace {
namespace tool_crash_loop {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The suite's size; scripts/tool-crash-loop runs the same case at full size with
// KOVRA_TEST_TOOL_KILLS (and KOVRA_TEST_TOOL_SEED to repeat one sequence).
// A round costs some four seconds (a start, a call of every tool, the cut): the suite cuts each
// of the six kinds of call once, in an order and at moments drawn afresh each run.
constexpr int kKillsInSuite = 6;

int from_environment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

// What a kill cuts: a call of one of the tools, or a skill import (an inspection of the
// repository alone, or one followed by the install of its skill).
enum class Family { observe, action, browser, exec, inspect, install };
constexpr Family kFamilies[] = {Family::observe, Family::action,  Family::browser,
                                Family::exec,    Family::inspect, Family::install};

std::string_view name_of(Family family) {
  switch (family) {
    case Family::observe: return "desktop_observe";
    case Family::action: return "desktop_action";
    case Family::browser: return "browser_action";
    case Family::exec: return "exec";
    case Family::inspect: return "skill.git.inspect";
    case Family::install: return "skill.git.install";
  }
  return "";
}

bool is_tool(Family family) { return family != Family::inspect && family != Family::install; }

// A process as /proc tells it: its state letter and its start time in clock ticks since boot,
// which tells it from a later process given the same pid.
struct ProcessStat {
  char state = '?';
  std::uint64_t start = 0;
};

std::optional<ProcessStat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  ProcessStat out;
  out.state = line[close + 2];
  // The start time is the 22nd field; the state is the 3rd.
  std::size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = line.data() + at + 1;
  if (std::from_chars(begin, line.data() + line.size(), out.start).ec != std::errc()) return std::nullopt;
  return out;
}

// Whether a tool's call went ahead: it succeeded, or its command was started and still runs (a
// loaded machine may take longer than the call waits for even `true` to end).
bool admitted(const json::Value& output) {
  if (output.at("outcome") == json::Value("succeeded")) return true;
  const auto* data = output.as_object().if_contains("data");
  return output.at("outcome") == json::Value("pending") && data != nullptr && data->is_object() &&
         data->as_object().if_contains("status") != nullptr && data->at("status") == json::Value("running");
}

// Every process seen below one runtime while it lived.
class Descendants {
 public:
  // Adds what is below `parent` now, walking down each thread's list of children.
  void record(pid_t parent) {
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(("/proc/" + std::to_string(parent) + "/task").c_str()),
                                              &::closedir);
    if (!tasks) return;
    while (const dirent* task = ::readdir(tasks.get())) {
      if (task->d_name[0] == '.') continue;
      std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + task->d_name + "/children");
      pid_t child = 0;
      while (children >> child) {
        const auto stat = stat_of(child);
        if (!stat) continue;
        auto [entry, added] = seen_.try_emplace(Key{child, stat->start});
        if (added) entry->second = command_line(child);
        record(child);
      }
    }
  }

  // The processes seen that still run, with whatever is below them now.
  std::vector<std::string> running() {
    std::vector<pid_t> still;
    for (const auto& [key, command] : seen_) {
      if (alive(key)) still.push_back(key.pid);
    }
    for (const pid_t pid : still) record(pid);
    std::vector<std::string> out;
    for (const auto& [key, command] : seen_) {
      if (!alive(key)) continue;
      // A child first seen between its fork and its exec has changed its command line since.
      const std::string now = command_line(key.pid);
      out.push_back(std::to_string(key.pid) + " " + (now.empty() ? command : now));
    }
    return out;
  }

  // Ends what still runs of them: they were the killed runtime's, and the next round must not
  // meet them.
  void end_running() const {
    for (const auto& [key, command] : seen_) {
      if (alive(key)) ::kill(key.pid, SIGKILL);
    }
  }

 private:
  // A process, told from a later one given the same pid by its start time.
  struct Key {
    pid_t pid;
    std::uint64_t start;
    auto operator<=>(const Key&) const = default;
  };

  // The same process still runs: a zombie has ended.
  static bool alive(const Key& key) {
    const auto stat = stat_of(key.pid);
    return stat && stat->start == key.start && stat->state != 'Z';
  }

  std::map<Key, std::string> seen_;  // the command line when first seen
};

// Whether every thread of `pid` has stopped (or the process has gone).
bool stopped(pid_t pid) {
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()),
                                            &::closedir);
  if (!tasks) return true;
  while (const dirent* task = ::readdir(tasks.get())) {
    if (task->d_name[0] == '.') continue;
    // A thread's own stat is read as a process's is.
    const auto stat = stat_of(std::atoi(task->d_name));
    if (stat && stat->state != 'T' && stat->state != 't' && stat->state != 'Z') return false;
  }
  return true;
}

// Waits until `pid` has stopped; bounded, as a thread may sit in the kernel for a while.
void wait_stopped(pid_t pid) {
  for (int attempt = 0; attempt < 200 && !stopped(pid); ++attempt) std::this_thread::sleep_for(milliseconds(1));
}

// Records what runs below `runtime` until `deadline`, then kills it with SIGKILL; on a thread of
// its own, so that the round goes on meanwhile. The last walk is made with the runtime stopped:
// a child it started between that walk and the kill would otherwise never be seen, and its lists
// of children are only whole while it does not fork.
class Killer {
 public:
  Killer(pid_t runtime, Clock::time_point deadline)
      : thread_([this, runtime, deadline] {
          while (Clock::now() < deadline) {
            below_.record(runtime);
            std::this_thread::sleep_for(milliseconds(5));
          }
          ::kill(runtime, SIGSTOP);
          wait_stopped(runtime);
          below_.record(runtime);
          killed_at_ = Clock::now();
          ::kill(runtime, SIGKILL);
          done_ = true;
        }) {}
  ~Killer() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  Descendants& below() { return below_; }
  Clock::time_point killed_at() const { return killed_at_; }

 private:
  Descendants below_;
  Clock::time_point killed_at_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The calls of each run's model. Its first turn observes the screen, opens a page and runs a host
// command whose child leaves its session; its second acts on the controls the observation found;
// then, when the round cuts a tool, its third calls that tool again, and is cut short there. Each
// first call is the one whether the tool is admitted again, and its time uncut tells how long the
// cut call's work takes: the cut call is the same, but for the command, which never ends on its
// own, so that what ends it is the runtime's death.
class Script {
 public:
  explicit Script(std::string page) : page_(std::move(page)) {}

  void cut(std::optional<Family> family) {
    std::lock_guard guard(lock_);
    cut_ = family;
  }

  FakeReply answer(const RecordedRequest& request) const {
    if (request.body.find("concise semantic title") != std::string::npos) {
      return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Crash\"})"}));
    }
    const auto observed = call_output(request.body, check_id(Family::observe));
    if (!observed) {
      return FakeReply::events(call_frames(
          "resp_1", {call(Family::observe, check_id(Family::observe), nullptr),
                     call(Family::browser, check_id(Family::browser), nullptr),
                     call(Family::exec, check_id(Family::exec), nullptr)}));
    }
    if (!call_output(request.body, check_id(Family::action))) {
      return FakeReply::events(call_frames("resp_2", {call(Family::action, check_id(Family::action), *observed)}));
    }
    std::lock_guard guard(lock_);
    if (!cut_ || call_output(request.body, std::string(name_of(*cut_)))) {
      return FakeReply::events(answer_frames("resp_d", {"Done."}));
    }
    return FakeReply::events(call_frames("resp_3", {call(*cut_, std::string(name_of(*cut_)), *observed)}));
  }

  static std::string check_id(Family family) { return "check_" + std::string(name_of(family)); }
  // The commands' children: one leaves its session, one stays in the group.
  static std::string left_command() { return own_sleep(600); }
  static std::string stayed_command() { return own_sleep(601); }

 private:
  ModelCall call(Family family, const std::string& id, const json::Value& observed) const {
    const std::string tool(name_of(family));
    switch (family) {
      case Family::observe: return {id, tool, json::Object{}};
      case Family::action: {
        // Buttons whose press changes nothing, so that each round finds them as the last left them:
        // the grid's last two, which its walk reaches first. The observation's walk is bounded in
        // time, and on a busy machine it can end before the grid, so they are pressed only when it
        // reached them; the focused text field is on the walk's every page.
        json::Array steps;
        const auto press = [&](const std::string& name) {
          const auto button = id_of(observed, "button", name);
          if (!button.empty()) steps.push_back(json::Object{{"kind", "press"}, {"id", button}});
        };
        press("Item 30");
        steps.push_back(json::Object{{"kind", "set_text"}, {"id", id_of(observed, "text field", "Name entry")},
                                     {"text", "Cut short"}});
        press("Item 29");
        return {id, tool, json::Object{{"steps", std::move(steps)}, {"observe", "none"}}};
      }
      case Family::browser: {
        json::Array steps{json::Object{{"kind", "navigate"}, {"url", page_}}};
        return {id, tool, json::Object{{"steps", std::move(steps)}}};
      }
      default: {
        const std::string last = id.starts_with("check_") ? "sleep 0.2" : stayed_command();
        return {id, tool, json::Object{{"command", "setsid " + left_command() + " & " + last}}};
      }
    }
  }

  std::string page_;
  mutable std::mutex lock_;
  std::optional<Family> cut_;
};

class ToolCrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_x_session()) GTEST_SKIP() << "needs the X session of scripts/x11-session";
    if (!ChromiumPeer::installed()) GTEST_SKIP() << "Chromium is not installed";
    fixture = std::make_unique<desktop_testing::Child>(std::vector<std::string>{KOVRA_FIXTURE_PROGRAM});
    ASSERT_TRUE(desktop_testing::wait_for_window("Kovra fixture"));
    ASSERT_TRUE(git.ready());
    // The server sends 128 KiB of a commit in about half a second: an import's every step comes
    // within a second or two. The long repository is the same with 2 MiB, some seven seconds: a
    // fetch cut anywhere in those first seconds has most of its download ahead of it, so a git
    // process left behind would still run 2 s later.
    std::mt19937_64 random(11);
    for (const auto& [name, size] : {std::pair{"crash", 128u << 10}, std::pair{"crash-long", 2u << 20}}) {
      std::string bulk(size, '\0');
      for (auto& b : bulk) b = static_cast<char>(random());
      git.publish(name, {{"skills/crash/SKILL.md", {"---\nname: crash\ndescription: Cut short.\n---\nNothing.\n"}},
                         {"assets/bulk.bin", {bulk}}});
    }
    browser = ChromiumPeer::shared(descriptor());
    ASSERT_NE(browser, nullptr);
    script = std::make_shared<Script>(browser->pages().url("/form.html"));
    for (int i = 0; i < 5000; ++i) {
      provider.push([script = script](const RecordedRequest& request) { return script->answer(request); });
    }
  }

  std::filesystem::path descriptor() const { return installed.data_dir() / "bridge" / "extension.json"; }

  // A start of the installed runtime on the one data folder, with the screen shared and the
  // extension connected; what went wrong on the way is added to `faults`.
  bool start(std::vector<std::string>& faults) {
    session.reset();
    auto program = std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                    std::vector<std::string>{"HOME=" + git.home().string()},
                                                    installed.program().string());
    session = std::make_unique<RunSession>(
        std::move(program), installed.data_dir(), provider,
        json::Object{{"extension_origins", json::Array{json::Value(kExtensionOrigin)}}});
    if (!session->ready()) {
      faults.push_back("the start failed: " + session->program().stderr_text());
      return false;
    }
    // The extension finds the new runtime while the person answers the consent dialog.
    browser->point_at(descriptor());
    const json::Object extension{{"mode", "extension"}, {"channel", "chrome"}};
    session->program().send(request("b", "browser.connect", extension));
    session->program().send(request("c", "native.connect"));
    if (!desktop_testing::press_accessible_button("kovra-consent-dialog", "Share")) {
      faults.push_back("no consent dialog to share the screen in");
      return false;
    }
    const auto connected = session->reply_to("c");
    if (!connected || !connected->as_object().contains("result")) {
      faults.push_back("native.connect: " + (connected ? json::to_string(*connected) : std::string("no answer")));
      return false;
    }
    // The model's calls act on the front window, which must be the fixture's: the browser's pages
    // and the consent dialog come to the front too, and on a busy machine one activation can be
    // overtaken by them.
    const bool fixture_in_front = desktop_testing::eventually([] {
      (void)std::system("timeout 5 xdotool search --name '^Kovra fixture$' windowactivate --sync >/dev/null 2>&1");
      return std::system("test \"$(xdotool getactivewindow getwindowname 2>/dev/null)\" = 'Kovra fixture'") == 0;
    }, std::chrono::seconds(20), milliseconds(250));
    if (!fixture_in_front) {
      faults.push_back("the fixture's window could not be brought to the front");
      return false;
    }
    // A ceiling only: the extension looks for a runtime every half second, but on a loaded machine
    // a start right after a kill has taken ten seconds.
    for (int attempt = 0; attempt < 300; ++attempt) {
      const auto status = session->call("bootstrap", json::Object{});
      const auto* result = status ? status->as_object().if_contains("result") : nullptr;
      if (result != nullptr && result->is_object() && result->at("browser").at("connected") == json::Value(true)) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    faults.push_back("the extension did not connect within 30 s");
    return false;
  }

  // What a start must show after a kill: no staging folder left, and no import of the killed
  // runtime (`operation`) still reading as under way.
  void check_start(std::optional<json::Value>& operation, std::vector<std::string>& faults) {
    std::error_code ec;
    const auto skills = installed.data_dir() / "skill-staging";
    for (auto it = std::filesystem::directory_iterator(skills, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      faults.push_back("a staging folder stayed: skill-staging/" + it->path().filename().string());
    }
    if (std::filesystem::exists(installed.data_dir() / "studios" / ".staging")) {
      faults.push_back("a staging folder stayed: studios/.staging");
    }
    if (!operation) return;
    const auto state = session->call("skill.operation", json::Object{{"operation_id", *operation}});
    if (state && state->as_object().contains("result") && state->at("result").at("status") == json::Value("fetching")) {
      faults.push_back("the cut import still reads as fetching");
    }
    operation.reset();
  }

  // Starts the run of `script` (cutting `cut` when it is a tool), reads until the cut call started
  // or the run finished, and adds every first call that was not admitted to `faults`. Answers how
  // long each first call took, by its family.
  std::map<Family, milliseconds> run_checks(int n, std::optional<Family> cut, std::vector<std::string>& faults) {
    std::map<Family, milliseconds> took;
    const std::size_t asked_before = provider.requests().size();
    script->cut(cut);
    auto params = RunSession::start_params("Use every tool", numbered_request(n));
    params["settings"].as_object()["supports_tools"] = true;
    auto& grant = params["permissions"].as_object();
    grant["mode"] = "full_access";
    grant["desktop"] = true;
    grant["workspace"] = std::filesystem::canonical(home.path()).string();
    grant["shell"] = "host";
    grant["network"] = true;
    auto started = session->start(params);
    if (!started) {
      faults.push_back("run.start refused: " + session->program().stderr_text());
      return took;
    }
    const json::Value run_id = started->at("run_id");
    std::map<std::string, Clock::time_point> began;
    const auto reached = session->read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      if (event == nullptr || event->at("run_id") != run_id) return false;
      const auto& kind = event->at("kind");
      if (kind == json::Value("run.finished")) return true;
      if (kind != json::Value("tool.started") && kind != json::Value("tool.finished")) return false;
      const std::string call = text_of(event->at("data").at("call_id"));
      if (kind == json::Value("tool.started")) {
        began[call] = Clock::now();
        return !call.starts_with("check_");
      }
      for (const Family family : kFamilies) {
        if (call == Script::check_id(family) && began.contains(call)) {
          took[family] = std::chrono::duration_cast<milliseconds>(Clock::now() - began[call]);
        }
      }
      return false;
    }, std::chrono::seconds(60));
    if (!reached) faults.push_back("the run neither finished nor reached the cut call");
    const auto requests = provider.requests();
    std::optional<json::Value> observed;
    for (const Family family : {Family::observe, Family::action, Family::browser, Family::exec}) {
      std::optional<json::Value> output;
      for (std::size_t i = asked_before; i < requests.size() && !output; ++i) {
        output = call_output(requests[i].body, Script::check_id(family));
      }
      if (family == Family::observe) observed = output;
      if (!output) {
        faults.push_back(std::string(name_of(family)) + " was never answered");
      } else if (!admitted(*output)) {
        // An action's ids come from the observation before it: what it saw says why one was missing.
        const std::string seen = family == Family::action && observed ? json::to_string(*observed).substr(0, 1500) : "";
        faults.push_back(std::string(name_of(family)) + " was not admitted: " + json::to_string(*output) +
                         (seen.empty() ? "" : "; it had observed " + seen));
      }
    }
    return took;
  }

  // Inspects the repository `name` (and installs its skill, with `install`) as the app does,
  // polling the operation until it has left "fetching"; the last answer, none once the runtime is
  // gone. The operation's id is kept in `operation` as soon as it is known.
  std::optional<json::Value> import_skill(const std::string& name, bool install,
                                         std::optional<json::Value>& operation) {
    const auto started = session->call("skill.git.inspect", json::Object{{"url", git.url(name, "trickle/")}});
    if (!started || !started->as_object().contains("result")) return started;
    operation = started->at("result").at("operation_id");
    std::optional<json::Value> state;
    do {
      std::this_thread::sleep_for(milliseconds(20));
      state = session->call("skill.operation", json::Object{{"operation_id", *operation}});
      if (!state || !state->as_object().contains("result")) return state;
    } while (state->at("result").at("status") == json::Value("fetching"));
    if (!install || state->at("result").at("status") != json::Value("ready")) return state;
    const auto& candidates = state->at("result").at("candidates").as_array();
    if (candidates.empty()) return state;
    json::Array ids{candidates.front().at("descriptor").at("id")};
    return session->call("skill.git.install", json::Object{{"operation_id", *operation}, {"skill_ids", ids}});
  }

  // How long each import takes uncut: an inspection until its operation is ready, an install
  // until its skill is in.
  std::map<Family, milliseconds> time_imports(std::vector<std::string>& faults) {
    std::map<Family, milliseconds> took;
    for (const Family family : {Family::inspect, Family::install}) {
      std::optional<json::Value> operation;
      const auto began = Clock::now();
      const auto imported = import_skill("crash", family == Family::install, operation);
      const bool done = imported && imported->as_object().contains("result") &&
                        (family == Family::install || imported->at("result").at("status") == json::Value("ready"));
      if (!done) faults.push_back("an uncut import failed: " + (imported ? json::to_string(*imported) : "no answer"));
      took[family] = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    }
    return took;
  }

  // Kills the runtime `delay` into the cut call, or into an import it starts now, and adds every
  // process of it still running 2 s after the kill to `faults`. The cut import's operation is
  // kept in `operation`.
  void cut(Family family, milliseconds delay, std::optional<json::Value>& operation, std::vector<std::string>& faults) {
    Killer killer(session->program().pid(), Clock::now() + delay);
    if (is_tool(family)) {
      // Its lines are read meanwhile, as the app reads them.
      while (!killer.done()) {
        (void)session->read_until([&](const json::Value&) { return killer.done(); }, milliseconds(20));
      }
    } else {
      // A cut inspection reads the long repository, a cut install the short one throughout.
      (void)import_skill(family == Family::install ? "crash" : "crash-long", family == Family::install, operation);
    }
    killer.join();
    session->program().kill();
    std::vector<std::string> left;
    while (!(left = killer.below().running()).empty() && Clock::now() < killer.killed_at() + std::chrono::seconds(2)) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (const auto& process : left) faults.push_back("still running 2 s after the kill: " + process);
    killer.below().end_running();
  }

  std::unique_ptr<desktop_testing::Child> fixture;
  InstalledRuntime installed;
  TempDir home;
  FakeProvider provider;
  kovra::testing::GitPeer git;
  ChromiumPeer* browser = nullptr;
  std::shared_ptr<Script> script;
  std::unique_ptr<RunSession> session;
};

// A tool's call is cut at a random moment counted from its `tool.started`, up to half again the
// time its uncut call took in the same start; an import, from its request, up to half again the
// time an uncut one took at the first start. The start after the last kill shows every tool
// admitted, and its end of input a clean exit.
TEST_F(ToolCrashLoop, RandomKillsLeaveNoHoldNoProcessAndNoStagingFolder) {
  const int kills = from_environment("KOVRA_TEST_TOOL_KILLS", kKillsInSuite);
  const int drawn = static_cast<int>(std::random_device{}() >> 1);
  const auto seed = static_cast<unsigned>(from_environment("KOVRA_TEST_TOOL_SEED", drawn));
  // At once, so that a loop that hangs can still be replayed.
  std::cout << "seed " << seed << ", kills " << kills << std::endl;
  std::mt19937 random(seed);

  // Every family in turn, in an order drawn afresh for each pass over them.
  std::vector<Family> order;
  while (static_cast<int>(order.size()) < kills) {
    std::vector<Family> pass(std::begin(kFamilies), std::end(kFamilies));
    std::shuffle(pass.begin(), pass.end(), random);
    order.insert(order.end(), pass.begin(), pass.end());
  }
  order.resize(static_cast<std::size_t>(kills));

  const auto began = Clock::now();
  std::map<Family, milliseconds> imports;
  std::map<Family, int> made;
  int faults_found = 0;
  std::string after = "the first start";
  std::optional<json::Value> operation;
  for (int kill = 1; kill <= kills + 1; ++kill) {
    std::vector<std::string> faults;
    const auto report = [&] {
      for (const auto& fault : faults) {
        ++faults_found;
        ADD_FAILURE() << "after " << after << " (seed " << seed << "): " << fault;
      }
      faults.clear();
    };
    const bool started = start(faults);
    if (started) check_start(operation, faults);
    if (started && imports.empty()) imports = time_imports(faults);
    // A start that failed ends the loop: the next one would meet what it left.
    if (!started || kill > kills) {
      if (started) (void)run_checks(kill, std::nullopt, faults);
      report();
      break;
    }
    const Family family = order[static_cast<std::size_t>(kill - 1)];
    const auto took = run_checks(kill, is_tool(family) ? std::optional<Family>(family) : std::nullopt, faults);
    report();
    // A first call that failed tells no time: the cut one gets half a second.
    auto uncut = is_tool(family) ? milliseconds(500) : imports.at(family);
    if (const auto timed = took.find(family); timed != took.end()) uncut = timed->second;
    const auto delay = milliseconds(std::uniform_int_distribution<long long>(0, uncut.count() * 3 / 2)(random));
    after = "kill " + std::to_string(kill) + " (" + std::string(name_of(family)) + " after " +
            std::to_string(delay.count()) + " ms of " + std::to_string(uncut.count()) + ")";
    ++made[family];
    cut(family, delay, operation, faults);
    report();
  }
  std::cout << "kills " << kills << ", faults " << faults_found << " in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << " s (seed " << seed
            << ";";
  for (const auto& [family, count] : made) std::cout << " " << name_of(family) << " " << count;
  std::cout << ")\n";
  EXPECT_EQ(faults_found, 0);
  if (session && session->ready()) {
    session->program().close_input();
    EXPECT_EQ(session->program().wait_exit(), 0) << session->program().stderr_text();
  }
  EXPECT_FALSE(process_running(Script::left_command()) || process_running(Script::stayed_command()));
}

}  // namespace tool_crash_loop
}  // namespace
}  // namespace kovra::e2e
