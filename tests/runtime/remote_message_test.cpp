// Relayed messages in process: the route a message command takes and each call it makes, in
// order, with the desktop app's host calls answered from a script; the second look a relayed
// submission gets at its start; and a received submission handed to the app as `run.start` or
// `run.input`, never as input of a run that is gone.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/message_commands.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/remote_host/remote_submission.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/session/submissions.hpp"
#include "kovra/runtime/store/submissions.hpp"
#include "kovra/runtime/transport/routes.hpp"
#include "runtime/method_test_support.hpp"
#include "support/test_relay.hpp"

namespace kovra::runtime::remote_host {
namespace {

using kovra::testing::RelayIdentity;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using namespace std::chrono_literals;

// Runs the remote host's message and submission code with both of its neighbours scripted. Runtime
// calls go to the hook installed in `SetUp` and are answered from `runtime_answers`; host calls
// are written to a redirected output file, where a `ScriptedApp` thread reads and answers them.
// Both sides append to one `calls` list under `lock`, so a case compares the whole sequence as
// text, which makes the order of JSON members part of the expectation. Between cases the app is
// joined and the file emptied, because each new `ScriptedApp` counts host calls from the start of
// the file.
json::Value json_of(std::string_view text) { return json::parse(text).value(); }

// One id plays several parts: `command_id` of the relayed command, `client_request_id` of the host
// calls, and the id of the submission and its message row.
constexpr std::string_view kMessageCommand = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Compared as text inside longer strings, so its member order and spacing matter. Its `revision`
// of 1 is separate from the `grant_revision` of 4 that `message_command` puts in each command.
constexpr std::string_view kHostGrant = R"({"version":3,"revision":1,"mode":"supervised"})";
constexpr std::string_view kHostSettings =
    R"({"provider":"openai","model":"gpt-host","context_window":128000,"max_output_tokens":1024})";

// The desktop app's side of the host calls: each host-call line written is answered from
// `answers` by method (ok with {"answered": <method>} when unscripted), and handed to `record`
// before it is answered.
class ScriptedApp {
 public:
  // `record` runs on the worker thread, so it must do its own locking, and whatever it captures
  // must outlive this object.
  ScriptedApp(std::shared_ptr<RemoteHost> host, std::filesystem::path out, std::function<void(std::string)> record)
      : host_(std::move(host)), out_(std::move(out)), record_(std::move(record)) {
    // Started in the body, once every member is initialised, since `serve` uses the lock, the
    // answers and the stop flag from its first pass.
    worker_ = std::thread([this] { serve(); });
  }
  ~ScriptedApp() {
    // The flag is read between passes, so a pass under way still answers what it has read. After
    // the join nothing more is recorded, which is why tests reset the app before they look at the
    // calls.
    stop_ = true;
    worker_.join();
  }
  // Takes the complete params of the answer, `ok` included, so a refusal can be scripted as easily
  // as a result. The lock is needed because the worker looks answers up while the test may be
  // setting them.
  void answer(const std::string& method, std::string whole_answer) {
    std::lock_guard guard(lock_);
    answers_[method] = std::move(whole_answer);
  }

 private:
  void serve() {
    // An index into the host-call lines alone, not into all lines. It never goes back, so an app
    // that outlived a truncation of the file would skip the first calls written afterwards.
    std::size_t done = 0;
    while (!stop_) {
      std::vector<json::Value> calls;
      // The file is read from its start on each pass. A last line that is only half written does
      // not parse, is left out, and is picked up whole by a later pass.
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) {
        auto value = json::parse(line);
        // Event lines share this output and must not be counted, or `done` would no longer match
        // the calls.
        if (value && value->is_object() && value->as_object().contains("host_call")) calls.push_back(*value);
      }
      for (; done < calls.size(); ++done) {
        const auto& call = calls[done].at("host_call");
        const std::string method(call.at("method").as_string());
        std::string answer = R"({"ok":true,"result":{"answered":")" + method + R"("}})";
        {
          // Held for the lookup only, so neither `record_` nor `resolve` runs under this lock.
          std::lock_guard guard(lock_);
          if (const auto found = answers_.find(method); found != answers_.end()) answer = found->second;
        }
        // Recording comes before `resolve`: the answer lets the caller go on, and its next runtime
        // call could otherwise enter the list ahead of this host call.
        record_("host " + method + " " + json::to_string(call.at("params")));
        resolve(*host_, std::string(call.at("nonce").as_string()), json_of(answer));
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::shared_ptr<RemoteHost> host_;
  std::filesystem::path out_;
  std::mutex lock_;
  std::function<void(std::string)> record_;
  std::map<std::string, std::string> answers_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// Holds one host whose runtime calls and host calls are both logged. The relay is shared by the
// whole suite, while the host, the identity and the method fixture are new for each test.
class RemoteMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new TestRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    // The relay outlives the single test, so replies left scripted by an earlier one would be
    // served here.
    relay_->clear_scripts();
    out_path = f.dir / "out.jsonl";
    // O_APPEND matters because tests empty the file through this same descriptor: each write then
    // lands at the new end, where otherwise the old offset would leave a gap of zero bytes before
    // the next line.
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // The redirection is not tied to a host, so lines of the second host in
    // `AReceivedSubmissionIsHandedToTheApp` arrive in this file too.
    rpc::redirect_output_for_tests(out);
    host = RemoteHost::make(f.runtime.executor(), f.runtime.clock());
    host->start(f.services, std::nullopt);
    host->set_host_call_gate([](std::string_view method) { return transport::gates_of(method).host_call; });
    host->set_runtime_call([this](std::shared_ptr<services::RuntimeServices>, std::string method,
                                  json::Value params) -> async::Task<Result<json::Value>> {
      std::string answer;
      {
        // The call is logged and its answer copied under the lock, which is released before the
        // coroutine returns. The `ScriptedApp` thread appends to the same list.
        std::lock_guard guard(lock);
        calls.push_back(method + " " + json::to_string(params));
        if (const auto found = runtime_answers.find(method); found != runtime_answers.end()) answer = found->second;
      }
      // A scripted text starting with "error " makes the call fail with the code that follows;
      // `substr(6)` drops that prefix, blank included.
      if (answer.rfind("error ", 0) == 0) co_return Error::coded(Error::Code::read(answer.substr(6)));
      if (!answer.empty()) co_return json_of(answer);
      // The grant narrowed to itself.
      if (method == "remote.validate") co_return params.at("permissions");
      // A call that needs no particular answer, such as `submission.remote.bind`, succeeds with an
      // empty object.
      co_return json::Value(json::Object{});
    });
    // The configuration says `enabled` in every case, so a `remote_disabled` result comes from the
    // host's own state as set by `serve`. The empty `models` list leaves the model in the settings
    // as the one on offer, which is why a command asking for "other" is refused.
    runtime_answers["remote.configuration"] = R"({"enabled":true,"configuration":{"grant":)" + std::string(kHostGrant) +
                                              R"(,"settings":)" + std::string(kHostSettings) + R"(,"models":[]}})";
    serve(true);
  }
  // The host's end also ends the process's device-event forwarder it may have started.
  void TearDown() override {
    // Joined first, and not left to the destructor: `calls` and `lock` are declared after `app`,
    // so they would be destroyed while the worker could still record into them.
    app.reset();
    host->end();
    f.runtime.block_on(async::sleep_for(f.runtime.clock(), 50ms));
    // Output is turned away from the descriptor before it is closed, so no later line is written
    // to a closed one.
    rpc::redirect_output_for_tests(-1);
    ::close(out);
  }

  // Switches hosting on or off directly in the state, under the lock that guards it, without going
  // through the app.
  void serve(bool on) {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = on;
  }
  void link() {
    json::Object params{{"endpoint", relay_->endpoint()}, {"token", relay_->token()}, {"socket_url", relay_->ws_url()},
                        {"base", "https://relay.example/"}, {"name", "box"}, {"platform", "linux"},
                        {"identity", identity.to_json()}};
    auto read = host_contract::RemoteLink::from_value(params);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(host->link(std::move(*read)));
  }
  // Every call made so far, the runtime's own and the host calls, in the order they were made.
  std::vector<std::string> everything() {
    // Hands out a copy, so the comparison needs no lock.
    std::lock_guard guard(lock);
    return calls;
  }
  void start_app() {
    // A new app begins at the first line of the file, so the file must hold no calls of an earlier
    // case by now.
    app = std::make_unique<ScriptedApp>(host, out_path, [this](std::string call) {
      std::lock_guard guard(lock);
      calls.push_back(std::move(call));
    });
  }

  std::string outcome(Result<json::Value> result) {
    // A failure cannot be mistaken for a result: a JSON string would begin with a quote, while a
    // failure begins with a bare "error: ".
    return result ? json::to_string(*result) : "error: " + result.error().message;
  }

  static TestRelay* relay_;
  testing::MethodFixture f;
  std::filesystem::path out_path;
  int out = -1;
  RelayIdentity identity = RelayIdentity::generate();
  std::shared_ptr<RemoteHost> host;
  std::unique_ptr<ScriptedApp> app;
  std::mutex lock;
  std::map<std::string, std::string> runtime_answers;
  std::vector<std::string> calls;
};

TestRelay* RemoteMessages::relay_ = nullptr;

// A command of `kind` to conversation `conversation` (JSON text) with `payload` (members of it).
json::Object message_command(std::string_view kind, std::string_view conversation, std::string_view payload) {
  // `kind` is quoted here, but `conversation` must bring its own quotes or be null, and `payload`
  // comes without braces. For example run.steer, "c1" in quotes and "prompt":"hi" give
  // `"kind":"run.steer","conversation_id":"c1","grant_revision":4,"payload":{"prompt":"hi"}` after
  // the command id.
  return json_of(R"({"command_id":")" + std::string(kMessageCommand) + R"(","kind":")" + std::string(kind) +
                R"(","conversation_id":)" + std::string(conversation) + R"(,"grant_revision":4,"payload":{)" +
                std::string(payload) + "}}")
      .as_object();
}

TEST_F(RemoteMessages, EachRouteMakesItsCallsInOrder) {
  // Left without its closing brace on purpose: a case adds "}" for a check without a run, or
  // `,"run_id":"r1"}` for a check against the running one.
  const std::string validate = R"(remote.validate {"grant_revision":4,"permissions":)" + std::string(kHostGrant);
  const std::string running = R"({"active_runs":[{"id":"r1","conversation_id":"c1"}]})";
  struct Case {
    std::string name;
    std::string kind;
    std::string conversation;
    std::string payload;
    std::string bootstrap;  // the app's status; empty: no bootstrap expected
    bool serving;
    std::vector<std::string> expected;  // every call, the host calls as "host <method> <params>"
    std::string result;
    // True in exactly the cases that got as far as `conversation.submit`, `run.start` or
    // `run.input`, and false where the command was refused before the app was asked to act.
    bool uncertain;
  };
  // A submission is validated once and then bound before it is submitted; a new run is validated
  // twice, and its grant gains an empty `attachments` list; input of a running run is validated
  // once, with the run's id, and carries neither grant nor settings. The refusals show how far
  // each check lies along the way: a busy app is found right after `bootstrap`, files for a
  // running run after the configuration, and an agent, disabled hosting or an unknown model after
  // the first validation.
  const std::vector<Case> cases = {
      {"submission route",
       "run.steer",
       R"("c1")",
       R"("prompt":"hi","settings":null,"message_ingress":1)",
       "",
       true,
       {"remote.configuration {}", validate + "}",
        "submission.remote.bind {\"command\":" +
            json::to_string(
                message_command("run.steer", R"("c1")", R"("prompt":"hi","settings":null,"message_ingress":1)")) +
            "}",
        R"(host conversation.submit {"submission_id":")" + std::string(kMessageCommand) +
            R"(","conversation_id":"c1","prompt":"hi","settings":)" + std::string(kHostSettings) +
            R"(,"permissions":)" + std::string(kHostGrant) + R"(,"kind":"steer"})"},
       R"({"answered":"conversation.submit"})",
       true},
      // Only the integer 1 asks for a submission.
      {"ingress as a float",
       "conversation.send",
       "null",
       R"("prompt":"hi","message_ingress":1.0)",
       "{}",
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + "}", validate + "}",
        R"(host run.start {"client_request_id":")" + std::string(kMessageCommand) +
            R"(","conversation_id":null,"prompt":"hi","settings":)" + std::string(kHostSettings) +
            R"(,"permissions":{"version":3,"revision":1,"mode":"supervised","attachments":[]}})"},
       R"({"answered":"run.start"})",
       true},
      {"steer into the running run",
       "run.steer",
       R"("c1")",
       R"("prompt":"faster","attachment_ids":[])",
       running,
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + R"(,"run_id":"r1"})",
        R"(host run.input {"run_id":"r1","client_request_id":")" + std::string(kMessageCommand) +
            R"(","kind":"steer","text":"faster"})"},
       R"({"answered":"run.input"})",
       true},
      {"a message to the running run is a follow-up",
       "conversation.send",
       R"("c1")",
       R"("prompt":"more")",
       running,
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + R"(,"run_id":"r1"})",
        R"(host run.input {"run_id":"r1","client_request_id":")" + std::string(kMessageCommand) +
            R"(","kind":"follow_up","text":"more"})"},
       R"({"answered":"run.input"})",
       true},
      {"files for the running run",
       "conversation.send",
       R"("c1")",
       R"("prompt":"see","attachment_ids":["a"])",
       running,
       true,
       {"host bootstrap {}", "remote.configuration {}"},
       "error: remote_attachments_require_new_turn",
       false},
      {"an app of one run busy elsewhere",
       "conversation.send",
       R"("c1")",
       R"("prompt":"hi")",
       R"({"active_run":{"id":"r9","conversation_id":"c9"}})",
       true,
       {"host bootstrap {}"},
       "error: remote_host_busy",
       false},
      // With a list of runs the single one is not the app's only run.
      {"an empty list beside one run",
       "conversation.send",
       R"("c1")",
       R"("prompt":"hi")",
       R"({"active_runs":[],"active_run":{"id":"r9","conversation_id":"c9"}})",
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + "}", validate + "}",
        R"(host run.start {"client_request_id":")" + std::string(kMessageCommand) +
            R"(","conversation_id":"c1","prompt":"hi","settings":)" + std::string(kHostSettings) +
            R"(,"permissions":{"version":3,"revision":1,"mode":"supervised","attachments":[]}})"},
       R"({"answered":"run.start"})",
       true},
      {"an agent chosen",
       "conversation.create",
       "null",
       R"("prompt":"hi","agent":{"id":"x"})",
       "{}",
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + "}"},
       "error: desktop_agent_selection_unsupported",
       false},
      {"hosting off meanwhile",
       "conversation.send",
       "null",
       R"("prompt":"hi")",
       "{}",
       false,
       {"host bootstrap {}", "remote.configuration {}", validate + "}"},
       "error: remote_disabled",
       false},
      {"a model the host does not publish",
       "conversation.send",
       "null",
       R"("prompt":"hi","settings":{"provider":"openai","model":"other"})",
       "{}",
       true,
       {"host bootstrap {}", "remote.configuration {}", validate + "}"},
       "error: remote_model_not_configured",
       false},
  };
  for (const auto& c : cases) {
    // Cleared before the app starts, while no worker can be adding to the list.
    calls.clear();
    start_app();
    // Scripted even where no `bootstrap` is expected, so an unwanted one shows up as an extra
    // entry in the list and does not stall the case.
    app->answer("bootstrap", R"({"ok":true,"result":)" + (c.bootstrap.empty() ? "{}" : c.bootstrap) + "}");
    serve(c.serving);
    bool uncertain = false;
    auto result = f.runtime.block_on(
        execute_message_command(host, message_command(c.kind, c.conversation, c.payload), uncertain));
    // Waits for the worker, so the list is complete when it is compared.
    app.reset();
    EXPECT_EQ(everything(), c.expected) << c.name;
    EXPECT_EQ(outcome(std::move(result)), c.result) << c.name;
    EXPECT_EQ(uncertain, c.uncertain) << c.name;
    // The next case reads a fresh file.
    ASSERT_EQ(::ftruncate(out, 0), 0);
  }
}

TEST_F(RemoteMessages, ARelayedSubmissionIsCheckedAgainAtItsStart) {
  // Needed because this path asks the relay to authorize the command, which the direct message
  // commands above do without a link.
  link();
  const std::string validate = R"(remote.validate {"grant_revision":4,"permissions":)" + std::string(kHostGrant);
  const std::string get = R"(submission.remote.get {"submission_id":")" + std::string(kMessageCommand) + R"("})";
  struct Case {
    std::string name;
    std::string payload;  // empty: the submission did not come through the relay
    std::string request;
    bool serving;
    std::vector<std::string> expected;
    // Counts the authorize requests at the relay. It equals the number of `remote.validate` calls
    // in every case: 2 for a new turn, 1 where the first check is followed by a refusal, 0 for a
    // desktop submission or with hosting off.
    std::size_t authorized;
    std::string result;
  };
  // On success the request keeps its members and gains `permissions` and `settings` at the end; a
  // new turn's permissions also gain an empty `attachments`, those of run input do not. Input of a
  // going run is checked against r1 first and then without a run. With hosting off the refusal
  // follows the lookup at once, before the configuration is read.
  const std::vector<Case> cases = {
      {"from the desktop", "", R"({"prompt":"hi","run_id":"r1"})", true, {get}, 0,
       R"({"request":{"prompt":"hi","run_id":"r1"}})"},
      {"a new turn",
       R"("prompt":"hi")",
       R"({"prompt":"hi","submission_id":"s"})",
       true,
       {get, "remote.configuration {}", validate + "}", validate + "}"},
       2,
       R"({"request":{"prompt":"hi","submission_id":"s","permissions":{"version":3,"revision":1,"mode":"supervised",)"
       R"("attachments":[]},"settings":)" + std::string(kHostSettings) + "}}"},
      {"input of a going run",
       R"("prompt":"hi","attachment_ids":[])",
       R"({"prompt":"hi","run_id":"r1"})",
       true,
       {get, "remote.configuration {}", validate + R"(,"run_id":"r1"})", validate + "}"},
       2,
       R"({"request":{"prompt":"hi","run_id":"r1","permissions":)" + std::string(kHostGrant) + R"(,"settings":)" +
           std::string(kHostSettings) + "}}"},
      {"files for a going run",
       R"("prompt":"hi","attachment_ids":["a"])",
       R"({"prompt":"hi","run_id":"r1"})",
       true,
       {get, "remote.configuration {}", validate + R"(,"run_id":"r1"})"},
       1,
       "error: remote_attachments_require_new_turn"},
      {"an agent chosen", R"("prompt":"hi","agent":"helper")", R"({"prompt":"hi"})", true,
       {get, "remote.configuration {}", validate + "}"}, 1, "error: desktop_agent_selection_unsupported"},
      {"an unusable model", R"("prompt":"hi","settings":{"provider":"openai","model":"other"})", R"({"prompt":"hi"})",
       true, {get, "remote.configuration {}", validate + "}"}, 1, "error: remote_model_not_configured"},
      {"hosting off since it was bound", R"("prompt":"hi")", R"({"prompt":"hi"})", false, {get}, 0,
       "error: remote_disabled"},
  };
  for (const auto& c : cases) {
    calls.clear();
    // A null record is how the lookup says that the submission did not come through the relay; the
    // request is then returned unchanged.
    runtime_answers["submission.remote.get"] =
        c.payload.empty() ? "null" : json::to_string(message_command("conversation.send", R"("c1")", c.payload));
    serve(c.serving);
    // The relay keeps its requests from case to case, so only those past this count belong to the
    // current one.
    const auto before = relay_->requests(RelayRoute::authorize).size();
    auto result = f.runtime.block_on(
        run_remote_submission(host, std::string(kMessageCommand), json_of(c.request).as_object()));
    EXPECT_EQ(outcome(std::move(result)), c.result) << c.name;
    EXPECT_EQ(everything(), c.expected) << c.name;
    const auto asked = relay_->requests(RelayRoute::authorize);
    ASSERT_EQ(asked.size() - before, c.authorized) << c.name;
    for (std::size_t i = before; i < asked.size(); ++i) {
      // The path names the host by the linked identity's id and the command by its own id.
      EXPECT_EQ(asked[i].method + " " + asked[i].path,
                "POST /remote/hosts/" + identity.id + "/commands/" + std::string(kMessageCommand) + "/authorize")
          << c.name;
    }
  }
}

// A submission aimed at a run when it was sent feeds that run only while it is still going; once
// it is gone the app is asked for a run of its own. Either host call refused blocks the
// submission with the app's text, and its change goes out.
TEST_F(RemoteMessages, AReceivedSubmissionIsHandedToTheApp) {
  const std::string id(kMessageCommand);
  struct Case {
    std::string name;
    bool registered;
    std::string host_call;
  };
  const std::vector<Case> cases = {
      {"its run is gone", false,
       R"(host run.start {"conversation_id":"c","prompt":"p","permissions":)" + std::string(kHostGrant) +
           R"(,"client_request_id":")" + id + R"("})"},
      {"its run still going", true,
       R"(host run.input {"run_id":"r1","client_request_id":")" + id + R"(","kind":"steer","text":"p"})"},
  };
  for (const auto& c : cases) {
    // Each case has its own database and its own host, taken from `g.subsystems`. The hook that
    // logs runtime calls was given to the fixture's host, so here the list holds host calls alone.
    testing::MethodFixture g;
    auto services = g.services;
    g.subsystems->remote_host->start(services, std::nullopt);
    // The stored request is aimed at r1 as a steer in both cases; whether r1 is active decides
    // what becomes of it. For `run.start` the `submission_id`, `run_id` and `kind` are dropped and
    // `client_request_id` is added at the end.
    g.exec(
        "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t');"
        "INSERT INTO messages VALUES('" +
        id +
        "','c','user','p','t');"
        "INSERT INTO conversation_submissions(id,conversation_id,message_id,fingerprint,request,binding,status,"
        "created_at) VALUES('" +
        id + "','c','" + id + R"(','f','{"conversation_id":"c","prompt":"p","permissions":)" + std::string(kHostGrant) +
        R"(,"submission_id":")" + id + R"(","run_id":"r1","kind":"steer"}','{}','received','t'))");
    if (c.registered) g.activate("r1");
    calls.clear();
    app = std::make_unique<ScriptedApp>(g.subsystems->remote_host, out_path, [this](std::string call) {
      std::lock_guard guard(lock);
      calls.push_back(std::move(call));
    });
    // Both calls are refused, so whichever one is made ends in a blocked row with a known text.
    app->answer("run.start", R"({"ok":false,"error":"refused by the app"})");
    app->answer("run.input", R"({"ok":false,"error":"refused by the app"})");
    std::optional<store::submissions::Receipt> receipt;
    {
      // The inner block releases the store before the submission is scheduled, as that work
      // records its new status in the same store.
      auto guard = lock_for_test(*services->store);
      receipt = store::submissions::receipt(guard.connection(), id).value();
    }
    ASSERT_TRUE(receipt) << c.name;
    // Returns while the work goes on elsewhere, so the row is polled for up to about 10 seconds;
    // on a timeout the last row read appears in the failed comparison.
    session::schedule_received(services, g.subsystems, *receipt, g.runtime.executor());
    std::vector<std::string> state;
    for (int i = 0; i < 2000; ++i) {
      // Folds the row into one text, such as "blocked|refused by the app|none". The last part
      // shows that a lost run is also removed from the stored request, while a live one stays as
      // r1.
      state = g.rows("SELECT status||'|'||ifnull(error,'')||'|'||ifnull(json_extract(request,'$.run_id'),'none') "
                     "FROM conversation_submissions");
      if (!state.empty() && state[0].rfind("blocked", 0) == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    app.reset();
    EXPECT_EQ(everything(), std::vector<std::string>{c.host_call}) << c.name;
    EXPECT_EQ(state, std::vector<std::string>{std::string("blocked|refused by the app|") +
                                              (c.registered ? "r1" : "none")})
        << c.name;
    // Its changes went out: preparing, then blocked. The blocked line is written after the block
    // commits, so it may still be on its way when the row reads blocked.
    std::vector<std::string> changes;
    for (int i = 0; i < 400; ++i) {
      // Each pass reads the whole file again, so statuses from the previous pass must go or they
      // would count twice.
      changes.clear();
      std::ifstream in(out_path);
      for (std::string line; std::getline(in, line);) {
        const auto event = json_of(line);
        const auto* record = json::member(event, "event");
        // Host-call lines have no `event` member and are passed over.
        if (record != nullptr) changes.emplace_back(record->at("data").at("receipt").at("status").as_string());
      }
      if (changes.size() >= 2) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"preparing", "blocked"})) << c.name;
    // `TearDown` ends only the fixture's host, so this one is ended here, with a moment for its
    // tasks to finish while `g` still exists.
    g.subsystems->remote_host->end();
    g.runtime.block_on(async::sleep_for(g.runtime.clock(), 50ms));
    // Removes this case's host call and events, which the next case's app and status count would
    // otherwise take for their own.
    ASSERT_EQ(::ftruncate(out, 0), 0);
  }
}

}  // namespace
}  // namespace kovra::runtime::remote_host
