// The open-work report a run's model is shown before each request, through the installed program:
// once a conversation has written more than eight files, the report lists the eight newest and
// names the stored full report, which `conversation_read` reads by that name. A superseded report
// that only runs which have ended could have been shown goes once a newer one is stored, so the
// folder keeps a few reports, not one for every change, and a read of one that went is refused as
// an unknown source.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/run_session.hpp"
#include "kovra/base/sha256.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace open_work_report {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kLivePrefix = "Live host evidence, current state only: ";

// The live evidence of the last full evidence message in a request: this run's own.
std::optional<json::Value> live_evidence(const json::Value& value) {
  if (const auto* text = value.if_string()) {
    const std::string_view body = *text;
    const auto at = body.find(kLivePrefix);
    if (at == std::string_view::npos) return std::nullopt;
    return parse(body.substr(at + kLivePrefix.size()));
  }
  std::optional<json::Value> last;
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) {
      if (auto found = live_evidence(item)) last = std::move(found);
    }
  } else if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      if (auto found = live_evidence(member.value())) last = std::move(found);
    }
  }
  return last;
}

std::string output_ref_of(const json::Value& report) {
  const auto* completed = report.as_object().if_contains("completed_resources");
  return completed != nullptr ? text_of(completed->at("output_ref")) : std::string();
}

std::string note(int n) { return "note-" + std::to_string(n) + ".txt"; }

// Each turn's model asks for one call (a write of a new file, or a read of a stored report by the
// name the test chooses), then answers once its result came; it keeps the open-work report that
// the first request of each turn showed, and the call's output.
class Model {
 public:
  struct Turn {
    json::Value current;  // the report shown to the turn's first request
    json::Value output;   // the call's output
  };

  void arm(int n, std::optional<std::string> read) {
    std::lock_guard lock(mutex_);
    turn_ = n;
    read_ = std::move(read);
    first_ = true;
  }

  Turn turn(int n) {
    std::lock_guard lock(mutex_);
    return turns_[n];
  }

  FakeReply answer(const RecordedRequest& request) {
    if (has(request.body, "concise semantic title")) {
      return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Notes\"})"}));
    }
    std::lock_guard lock(mutex_);
    auto& turn = turns_[turn_];
    if (first_) {
      const auto live = live_evidence(parse(request.body));
      if (live && live->is_object() && live->as_object().contains("current")) turn.current = live->at("current");
      first_ = false;
    }
    const std::string id = "call_" + std::to_string(turn_);
    // An empty name reads the report this turn was shown.
    const std::string ref = read_ && read_->empty() ? output_ref_of(turn.current) : read_.value_or("");
    const ModelCall call = read_ ? ModelCall{id, "conversation_read", json::Object{{"output_ref", ref}}}
                                 : ModelCall{id, "write",
                                             json::Object{{"path", note(turn_)},
                                                          {"expected_hash", nullptr},
                                                          {"content", "a note " + std::to_string(turn_) + "\n"}}};
    const auto output = call_output(request.body, call.call_id);
    if (!output) return FakeReply::events(call_frames("resp_c" + std::to_string(turn_), {call}));
    turn.output = *output;
    return FakeReply::events(answer_frames("resp_a" + std::to_string(turn_), {"Done."}));
  }

 private:
  std::mutex mutex_;
  int turn_ = 0;
  std::optional<std::string> read_;
  bool first_ = false;
  std::map<int, Turn> turns_;
};

class Conversation {
 public:
  explicit Conversation(const std::filesystem::path& dir) : data_dir_(dir / "state"), workspace_(dir / "work") {
    std::filesystem::create_directories(workspace_);
    provider_.otherwise([model = model_](const RecordedRequest& request) { return model->answer(request); });
    provider_.forget_bodies();
    session_ = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                         installed_runtime_program(KOVRA_INSTALLED)),
        data_dir_, provider_);
  }

  bool ready() const { return session_->ready(); }
  const std::string& id() const { return conversation_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Turn `n`: a write of a new file, or a read of the stored output `read` (when empty, of the one
  // the turn was shown); answers what the model was shown and given, none when the turn did not
  // complete.
  std::optional<Model::Turn> turn(int n, std::optional<std::string> read = std::nullopt) {
    auto params = RunSession::shell_params("Turn " + std::to_string(n), numbered_request(n + 1), "scoped", workspace_);
    if (!conversation_id_.empty()) params["conversation_id"] = conversation_id_;
    model_->arm(n, std::move(read));
    auto started = session_->start(params);
    if (!started) return std::nullopt;
    conversation_id_ = text_of(started->at("conversation_id"));
    auto finished = session_->event_of(text_of(started->at("run_id")), "run.finished");
    if (!finished || finished->at("event").at("data").at("status") != json::Value("completed")) return std::nullopt;
    return model_->turn(n);
  }

  bool stop() {
    session_->program().close_input();
    const bool clean = session_->program().wait_exit(std::chrono::seconds(60)) == 0;
    session_.reset();
    return clean;
  }

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path workspace_;
  std::shared_ptr<Model> model_ = std::make_shared<Model>();
  FakeProvider provider_;
  std::unique_ptr<RunSession> session_;
  std::string conversation_id_;
};

// The paths of a report's action records, in order.
std::vector<std::string> paths_of(const json::Value& report) {
  std::vector<std::string> out;
  for (const auto& record : report.at("actions").as_array()) out.push_back(text_of(record.at("resource").at("path")));
  return out;
}

// The id a conversation's full report is stored under: the first 16 bytes of SHA-256 over the
// conversation id, ':' and the report's text, as a UUID text.
std::string report_id(const std::string& conversation_id, const std::string& text) {
  const std::string hex = sha256_hex(conversation_id + ":" + text).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

TEST(OpenWorkReportE2E, TheCurrentReportReadsAndOneOnlyEndedRunsCouldSeeGoes) {
  TempDir dir;
  Conversation conversation(dir.path());
  ASSERT_TRUE(conversation.ready());

  // Nine files written: the tenth turn's model is shown the eight newest and the stored whole.
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(conversation.turn(n)) << n;
  const auto shown = conversation.turn(9);
  ASSERT_TRUE(shown);
  EXPECT_EQ(paths_of(shown->current),
            (std::vector<std::string>{note(8), note(7), note(6), note(5), note(4), note(3), note(2), note(1)}));
  const std::string first_ref = output_ref_of(shown->current);
  EXPECT_EQ(shown->current.at("completed_resources"),
            json::Value(json::Object{{"count", 9},
                                     {"shown", 8},
                                     {"output_ref", first_ref},
                                     {"read_with", "conversation_read(output_ref, offset, limit)"},
                                     {"note",
                                      "Older verified file evidence is retained in encrypted history; "
                                      "unresolved actions above are complete."}}));

  // The report the turn is shown reads whole by its name: every file, the oldest among them.
  const auto current = conversation.turn(10, "");
  ASSERT_TRUE(current);
  const std::string current_ref = output_ref_of(current->current);
  ASSERT_FALSE(current_ref.empty());
  EXPECT_EQ(current->output.at("outcome"), json::Value("succeeded"));
  const std::string read = json::to_string(current->output);
  EXPECT_TRUE(read.find(note(0)) != std::string::npos && read.find(note(9)) != std::string::npos) << read;

  // Three more files: the reports only runs that ended could have been shown go as newer ones come.
  for (int n = 11; n < 14; ++n) ASSERT_TRUE(conversation.turn(n)) << n;
  const auto gone = conversation.turn(14, current_ref);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->output.at("outcome"), json::Value("rejected")) << json::to_string(gone->output);
  EXPECT_EQ(gone->output.at("data").at("code"), json::Value("history_source_unavailable"));
  EXPECT_EQ(gone->output.at("data").at("reason"),
            json::Value("Use a fresh history query or select an available source in this conversation."));
  const std::string last_ref = output_ref_of(gone->current);
  ASSERT_TRUE(conversation.stop());

  // The current report and the one before it, which the last write's run may have been shown;
  // each under the id its text names, every file listed.
  const auto stored = stored_rows(conversation.data_dir(), "SELECT id, payload FROM tool_outputs ORDER BY rowid");
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& row : stored) {
    const auto bar = row.find('|');
    const std::string payload = row.substr(bar + 1);
    EXPECT_EQ(row.substr(0, bar), report_id(conversation.id(), payload));
    EXPECT_FALSE(parse(payload).as_object().contains("completed_resources"));
  }
  EXPECT_EQ(stored.back().substr(0, stored.back().find('|')), last_ref);
  EXPECT_EQ(paths_of(parse(stored.back().substr(stored.back().find('|') + 1))).size(), 13u);
}

}  // namespace open_work_report
}  // namespace
}  // namespace kovra::e2e
