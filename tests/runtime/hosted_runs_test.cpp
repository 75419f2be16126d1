// Hosted runs apart from the engine: the registry's refusal of a second launch, the settlement of
// a run left without a driver, prompt admission, title cleaning and failure notices.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::session {
namespace {

using model_port::testing::LineCapture;
using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

TEST(HostedRuns, SecondLaunchOfARegisteredRunIsRefused) {
  services::ActiveRuns runs;
  auto first = register_run(runs, "r-1", "c-1");
  ASSERT_TRUE(first);
  // The second launch names another conversation, so the refusal rests on the run id alone. The
  // last line of the test is the reverse: a new run id in the already used conversation "c-1" is
  // accepted.
  auto second = register_run(runs, "r-1", "c-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "run_already_active");
  // The first run's entry is untouched: its driver still owns it.
  ASSERT_EQ(runs.runs.size(), 1u);
  EXPECT_EQ(runs.runs.at("r-1").conversation_id, "c-1");
  // Cancelling through the returned handle has to show in the registry's entry. The two share one
  // cancellation state, and a handle with its own copy would leave the entry uncancelled.
  first->cancellation.cancel();
  EXPECT_TRUE(runs.runs.at("r-1").cancellation.is_cancelled());
  EXPECT_TRUE(register_run(runs, "r-2", "c-1"));
}

TEST(HostedRuns, RunWithoutDriverIsSettledFailedWithStableCode) {
  TempDir dir;
  // Has to exist before the settlement runs, because the test ends by counting the lines captured
  // while settling.
  LineCapture lines(dir.path() / "lines");
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto services = program::assemble_services(
      {{}, {}, runtime.executor(),
       std::make_shared<store::Store>(open_state(dir.path() / "state.sqlite"))});
  // Declared outside the block so that the ids outlive the store guard. The guard must be released
  // before settling: the settlement writes to the same store while this thread waits for it in
  // block_on.
  store::StartedRun started;
  {
    auto guard = lock_for_test(*services->store);
    agent_types::settings::Settings settings;
    settings.model = "m";
    settings.context_window = 1000;
    json::Value grant = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    store::RunOptions options{settings, grant, json::Object(), false};
    auto made =
        store::start_run(guard, std::nullopt, "0f8fad5b-d9cb-469f-a165-70867728950e", "f", "hello", options, {});
    ASSERT_TRUE(made) << made.error().message;
    started = *made;
    // The run works for a helper: its report must carry the failure's message.
    ASSERT_TRUE(guard.connection()
                    .exec("INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery) VALUES('rep','p','" +
                          started.run_id + "','{\"summary\":\"x\"}','pending')")
                    .has_value());
  }
  const std::string code(kLaunchFailedCode);
  // block_on returns once the settlement has finished, so the rows can be read straight
  // afterwards.
  runtime.block_on(settle_orphan(services, started.conversation_id, started.run_id, code));
  // A second settlement finds the run ended and writes nothing more.
  runtime.block_on(settle_orphan(services, started.conversation_id, started.run_id, code));
  auto guard = lock_for_test(*services->store);
  EXPECT_EQ(rows_of(guard.connection(), "SELECT status FROM runs"), std::vector<std::string>{"failed"});
  // The pattern takes in both `run.failure` and `run.finished`, and ordering by sequence pins the
  // failure ahead of the end. In the expected text "|" separates the columns and "<null>" stands
  // for SQL NULL, as the finishing event carries no code. One row of each kind also shows that the
  // second settlement added nothing.
  EXPECT_EQ(rows_of(guard.connection(),
                    "SELECT kind, json_extract(payload,'$.code') FROM runtime_events WHERE kind LIKE 'run.f%' "
                    "ORDER BY sequence"),
            (std::vector<std::string>{"run.failure|run_launch_failed", "run.finished|<null>"}));
  // The two tables are joined without a condition, so one report and one failure event give
  // exactly one row, and a second failure event would give two. The summary must survive as "x",
  // and the comparison yields 1 when the report's error equals the event's message, hence "x|1".
  // If either text were absent, the comparison and with it the whole row would be NULL.
  EXPECT_EQ(rows_of(guard.connection(),
                    "SELECT json_extract(r.payload,'$.summary') || '|' || (json_extract(r.payload,'$.error') = "
                    "json_extract(e.payload,'$.message')) FROM agent_reports r, runtime_events e WHERE "
                    "e.kind='run.failure'"),
            std::vector<std::string>{"x|1"});
  // Two settlements but one line: the repeat must stay silent in the log as well as in the store.
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_NE(lines.lines()[0].find(R"("reason":"run_launch_failed")"), std::string::npos) << lines.lines()[0];
}

TEST(HostedRuns, TaskFolderLeftEmptyGoesWithItsRun) {
  // `none` is the one state in which the folder may go. Each of the others gives a separate reason
  // to keep it: content of its own, or another run that still works in it.
  enum class Other { none, file_inside, active_run_shares_it };
  for (const auto other : {Other::none, Other::file_inside, Other::active_run_shares_it}) {
    // Folder, store and services are made afresh in each round, so a run or file left by one state
    // cannot influence the next.
    TempDir dir;
    LineCapture lines(dir.path() / "lines");
    const auto files = dir.path() / "files";
    const auto task = files / "Trip plan";
    std::filesystem::create_directories(task);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it is on disk before the settlement looks at the folder.
    if (other == Other::file_inside) std::ofstream(task / "notes.md") << "kept";
    async::Runtime runtime{async::RuntimeOptions{1, 1}};
    auto services = program::assemble_services(
        {{}, {}, runtime.executor(),
         std::make_shared<store::Store>(open_state(dir.path() / "state.sqlite"))});
    // Tells the services which root the task folder lies under; the folder created above is a
    // direct child of it.
    services->run_control.files_directory.set(files);
    // The guard is local, so the store is free again when this returns. A failed start is reported
    // with EXPECT because gtest's ASSERT macros need a function that returns void, which this
    // lambda is not.
    auto start = [&](std::string request_id) {
      auto guard = lock_for_test(*services->store);
      agent_types::settings::Settings settings;
      settings.model = "m";
      settings.context_window = 1000;
      json::Object grant = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value().as_object();
      // The grant's workspace is what ties a run to the folder. Both runs get the same path, and
      // that makes the folder shared in the third state.
      grant["workspace"] = task.string();
      store::RunOptions options{settings, json::Value(grant), json::Object(), false};
      auto made = store::start_run(guard, std::nullopt, request_id, "f", "hello", options, {});
      EXPECT_TRUE(made) << made.error().message;
      return *made;
    };
    const auto run = start("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The second run needs a request id of its own. It is started in the store but not entered in
    // active_runs, so its claim on the folder has to be found through the store.
    if (other == Other::active_run_shares_it) start("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b");
    // Registered so that the settlement has an entry to remove; without it, the check for an empty
    // registry at the end would prove nothing.
    ASSERT_TRUE(register_run(services->run_control.active_runs, run.run_id, run.conversation_id));
    runtime.block_on(settle_orphan(services, run.conversation_id, run.run_id, std::string(kLaunchFailedCode)));
    // The folder must be gone in the first state and present in the other two. The number printed
    // on failure is the state's position in the enum, 0 to 2.
    EXPECT_EQ(std::filesystem::exists(task), other != Other::none) << static_cast<int>(other);
    EXPECT_TRUE(services->run_control.active_runs.runs.empty());
  }
}

TEST(HostedRuns, PromptAdmission) {
  struct Case {
    std::string prompt;
    bool accepted;
  };
  // The limit is 30000 characters. The last row has 10000 + 1 + 19999 = 30000 of them but 30002
  // bytes, since the letter in the middle takes three bytes in UTF-8. A prompt made up entirely of
  // white space is refused like an empty one.
  const std::vector<Case> cases = {
      {"hello", true},
      {"", false},
      {" \t\n", false},
      {"\u3000\u00a0", false},  // white space outside ASCII
      {std::string(30000, 'a'), true},
      {std::string(30001, 'a'), false},
      {std::string(10000, ' ') + "\u1ec7" + std::string(19999, ' '), true},  // counted in characters
  };
  // Only the first 20 bytes are printed, which keeps a failure on a 30000-character prompt
  // readable.
  for (const auto& c : cases) EXPECT_EQ(prompt_acceptable(c.prompt), c.accepted) << c.prompt.substr(0, 20);
}

TEST(HostedRuns, TitlesAreBoundedAndFreeOfControls) {
  struct Case {
    std::string model_text;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"Trip to Hue", "Trip to Hue"},
      {"Line\none\r\ttwo", "Line one two"},
      {"\x1b[31mRed\x07", "[31mRed"},
      {"a\u202Eevil\u2066", "aevil"},
      {"\x01\x02", std::nullopt},
      {"   ", std::nullopt},
      {std::string(200, 'x'), std::string(80, 'x')},
      {std::string(79, 'y') + "\u1ec7\u1ec7", std::string(79, 'y') + "\u1ec7"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.model_text), c.stored) << c.model_text;
}

TEST(HostedRuns, FailureNotices) {
  using Kind = agent_types::ModelFailureKind;
  // Builds the engine's own form of a model failure. The diagnostic is passed as JSON text and
  // must parse, since value() is taken without a check.
  auto model = [](Kind kind, std::string diagnostic) {
    return agent_core::failure::to_error({kind, "outer text", json::parse(diagnostic).value()});
  };
  // A provider's failure as the model port passes it on, not yet the engine's model failure.
  auto provider = [](agent_model::failure::ProviderIssue issue, std::optional<std::uint16_t> status) {
    agent_model::failure::ProviderFailure f;
    // Derived from the issue rather than passed separately, so a case cannot pair an issue with a
    // kind that does not belong to it.
    f.kind = agent_model::failure::kind_of(issue);
    f.issue = issue;
    f.status = status;
    f.message = "outer text";
    return f.to_error();
  };
  struct Case {
    Error failure;
    std::string locale;
    std::string code;
    std::string title;
    bool settings_action;
  };
  // English is chosen for exactly "en"; "en-US" gets the Vietnamese title, just as "vi" does. An
  // error that is neither kind of model failure, here "boom", falls back to `run_interrupted`. In
  // the Connection row the diagnostic names a rate limit, yet the failure's kind decides and the
  // outcome stays uncertain. The engine's form and the provider's form of a connection failure end
  // in the same code and title.
  const std::vector<Case> cases = {
      {Error::coded("boom", "outer text"), "vi", "run_interrupted", "Lượt xử lý đã gián đoạn",
       false},
      {Error::coded("boom", "outer text"), "en", "run_interrupted", "Run interrupted", false},
      {Error::coded("boom", "outer text"), "en-US", "run_interrupted", "Lượt xử lý đã gián đoạn",
       false},
      {model(Kind::ContextOverflow, "{}"), "en", "context_overflow", "More context capacity needed", false},
      {model(Kind::OutputIncomplete, "{}"), "vi", "provider_response_incomplete", "Nhà cung cấp chưa hoàn tất phản hồi",
       true},
      {model(Kind::Connection, R"({"provider_code":"rate_limit_exceeded"})"), "en", "model_response_uncertain",
       "Response outcome unresolved", true},
      {model(Kind::ProviderRejected, "{}"), "en", "provider_request_rejected", "Provider rejected the request", true},
      {provider(agent_model::failure::ProviderIssue::rate_limited, 429), "en", "provider_rate_limited",
       "Provider rate limit reached", true},
      {provider(agent_model::failure::ProviderIssue::connection, std::nullopt), "en", "model_response_uncertain",
       "Response outcome unresolved", true},
  };
  for (const auto& c : cases) {
    const auto notice = failure_notice(c.failure, c.locale);
    EXPECT_EQ(notice.at("code").as_string(), c.code) << json::to_string(json::Value(notice));
    EXPECT_EQ(failure_code(c.failure), c.code);  // the reason the run's end gives
    EXPECT_EQ(notice.at("title").as_string(), c.title);
    // The detail is the failure's own message and stays the same in either language; the title is
    // what follows the locale.
    EXPECT_EQ(notice.at("detail").as_string(), "outer text");
    // The member is present in each notice and is null when no action is offered, so it can be
    // read without testing for it first. Interrupted runs and context overflow are the cases here
    // that offer none.
    EXPECT_EQ(notice.at("action").is_null(), !c.settings_action);
  }
}

}  // namespace
}  // namespace kovra::runtime::session
