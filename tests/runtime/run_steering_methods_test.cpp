// run.input and run.model against the registry and a real state database: what is queued, what is
// refused, and in which order the checks come.

#include "runtime/method_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

using testing::MethodFixture;

// Every case of a table test builds its own fixture, so sharing this one id between cases cannot
// count as a repeat. Only RepeatedRequestIdAnswersAsBeforeOrRefuses sends it several times to one
// database.
const std::string kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Leaving out the id sends kRequest, so two calls on one fixture are then the same request as far
// as the id goes, and only the text can tell them apart.
json::Value input(const std::string& run, const std::string& text, const std::string& id = kRequest) {
  return json::Object{{"run_id", run}, {"client_request_id", id}, {"kind", "steer"}, {"text", text}};
}

TEST(RunInput, QueuesForLiveAndParkedRunsOnly) {
  struct Case {
    std::string name;
    std::string status;
    // False leaves the run out of the in-memory registry, and the accepting value of that row is
    // then never applied. The parked run is still queued for, so a missing registry entry alone is
    // no reason to refuse.
    bool registered;
    bool accepting;
    std::string outcome;
    std::string queued;  // pending inputs of the run afterwards
  };
  const std::string kQueued = R"({"queued":true,"id":")" + kRequest + R"("})";
  const std::vector<Case> cases = {
      {"running", "running", true, true, kQueued, "1"},
      {"parked for the runtime", "waiting_runtime", false, true, kQueued, "1"},
      {"ending", "running", true, false, "run_ending: run_ending", "0"},
      {"ended", "completed", false, true, "run_ended: run_ended", "0"},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("r", c.status);
    if (c.registered) f.activate("r").accepting->store(c.accepting);
    EXPECT_EQ(f.call("run.input", input("r", "faster")), c.outcome) << c.name;
    // The count is checked besides the reply, so a refusal that still left a row behind fails
    // here.
    EXPECT_EQ(f.rows("SELECT count(*) FROM queued_inputs WHERE run_id='r' AND kind='steer'"),
              std::vector<std::string>{c.queued})
        << c.name;
  }
}

TEST(RunInput, RepeatedRequestIdAnswersAsBeforeOrRefuses) {
  MethodFixture f;
  f.add_run("r", "running");
  f.activate("r");
  ASSERT_EQ(f.call("run.input", input("r", "faster")), R"({"queued":true,"id":")" + kRequest + R"("})");
  // The same request again: the stored answer, nothing new queued, even though the run has ended.
  {
    // The end is played by emptying the registry alone; the runs row keeps its status. The inner
    // block releases the lock before the next call on this thread.
    std::lock_guard held(f.services->run_control.active_runs.lock);
    f.services->run_control.active_runs.runs.clear();
  }
  EXPECT_EQ(f.call("run.input", input("r", "faster")),
            R"({"queued":true,"id":")" + kRequest + R"(","status":"pending"})");
  // Same id, other text: "slower" neither replaces "faster" nor is queued next to it, so one row
  // remains after three calls.
  EXPECT_EQ(f.call("run.input", input("r", "slower")), "input_reused: Mã yêu cầu đã dùng cho nội dung khác.");
  EXPECT_EQ(f.rows("SELECT count(*) FROM queued_inputs"), std::vector<std::string>{"1"});
}

// Provider and model are pasted into the JSON unescaped, so they must hold no quotes or
// backslashes; otherwise the parse gives no value to dereference.
json::Value model_change(const std::string& run, const std::string& provider, const std::string& model) {
  auto settings = json::parse(R"({"provider":")" + provider + R"(","model":")" + model +
                              R"(","locale":"en","context_window":128000,"max_output_tokens":1024})");
  return json::Object{{"run_id", run}, {"settings", *settings}};
}

// Rows that break two conditions at once fix the order of the checks. The ended run asks for its
// own provider, openai, and is still refused with the text used for a foreign provider.
TEST(RunModel, ChecksInOrderAndQueuesOrAppliesInPlace) {
  struct Case {
    std::string name;
    std::string status;
    bool registered;
    bool stopping;
    bool accepting;
    std::string provider;
    std::string outcome;
    std::string queued;    // pending model inputs afterwards
    std::string provider_after;
  };
  // The parked run gets this same reply although nothing is queued for it, so the reply cannot
  // tell the two ways apart; the expected count does, 1 for queued and 0 for applied in place.
  const std::string kQueued = R"({"queued":true})";
  const std::string kStay = "model_change_refused: Khôi phục model trong nhà cung cấp gốc của tác vụ.";
  const std::vector<Case> cases = {
      {"running", "running", true, false, true, "openai", kQueued, "1", "openai"},
      // A stop already asked for wins over the accepting flag.
      {"stopping", "running", true, true, false, "openai", "run_stopping: run_stopping", "0", "openai"},
      {"ending", "running", true, false, false, "openai", "run_ending: Tác vụ đang kết thúc.", "0", "openai"},
      // A parked run's settings change at once, without a queued input.
      {"parked, same provider", "waiting_runtime", false, false, true, "openai", kQueued, "0", "openai"},
      {"parked, other provider", "waiting_runtime", false, false, true, "anthropic", kStay, "0", "openai"},
      {"ended", "failed", false, false, true, "openai", kStay, "0", "openai"},
      {"no key for the provider", "running", true, false, true, "gemini",
       "api_key_missing: Thêm API key cho provider trước khi chuyển.", "0", "openai"},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    // Both openai and anthropic have a key, so the refusal of the parked run's move to anthropic
    // cannot come from a missing key. Gemini has none, which is what its row needs.
    f.services->credentials.save_api_key("openai", crypto::SecretBuffer(std::string_view("sk-o")));
    f.services->credentials.save_api_key("anthropic", crypto::SecretBuffer(std::string_view("sk-a")));
    f.add_run("r", c.status);
    if (c.registered) {
      auto& run = f.activate("r");
      run.accepting->store(c.accepting);
      if (c.stopping) run.cancellation.cancel();
    }
    const std::string model = c.provider == "openai"      ? "gpt-4.1"
                              : c.provider == "anthropic" ? "claude-sonnet-4-5"
                                                          : "gemini-2.5-pro";
    EXPECT_EQ(f.call("run.model", model_change("r", c.provider, model)), c.outcome) << c.name;
    EXPECT_EQ(f.rows("SELECT count(*) FROM queued_inputs WHERE kind='model'"), std::vector<std::string>{c.queued})
        << c.name;
    // A queued change must leave the runs row as it was, so the provider stays openai in every
    // case.
    EXPECT_EQ(f.rows("SELECT provider FROM runs"), std::vector<std::string>{c.provider_after}) << c.name;
    if (c.name == "running") {
      // The queued input carries the new settings as JSON in its text column, where a steer input
      // carries the person's words.
      EXPECT_EQ(f.rows("SELECT json_extract(text,'$.model') FROM queued_inputs"), std::vector<std::string>{model});
      EXPECT_EQ(f.rows("SELECT kind||'|'||title||'|'||detail FROM activities"),
                std::vector<std::string>{"model_switch|Đã yêu cầu đổi model|Áp dụng sau khi các công cụ của vòng "
                                         "hiện tại hoàn tất."});
    }
    // An in-place change has to reach three places together: the run's row, the settings in its
    // stored configuration, and the saved settings under the metadata key. Updating only some of
    // them would leave them naming different models.
    if (c.name == "parked, same provider") {
      EXPECT_EQ(f.rows("SELECT model FROM runs"), std::vector<std::string>{model});
      EXPECT_EQ(f.rows("SELECT json_extract(payload,'$.settings.model') FROM run_configurations"),
                std::vector<std::string>{model});
      EXPECT_EQ(f.rows("SELECT json_extract(value,'$.model') FROM metadata WHERE key='settings'"),
                std::vector<std::string>{model});
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::transport
