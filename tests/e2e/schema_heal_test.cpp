// A folder that lacks what the program's statements need: an index a statement names (a repair
// dropped it, a later build did, or this build was installed over a later one whose recorded
// steps it does not know), or a trigger that keeps the recall's tables. The next start of the
// installed program makes each one again and names it in the runtime log, and every turn then
// completes, in the conversation the folder had and in a new one. A turn that a store error ends
// says so: the log names the operation and SQLite's own message, and the run's failure notice
// carries it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace schema_heal {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string runtime_log(const std::filesystem::path& data_dir) {
  std::string all;
  for (const auto* file : {"runtime.log.2", "runtime.log.1", "runtime.log"}) all += read_file(data_dir / "logs" / file);
  return all;
}

// The installed program on one folder, whose runs write a file each and then answer.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& root) : data_dir_(root / "state"), workspace_(root / "work") {
    std::filesystem::create_directories(workspace_);
    provider_.otherwise([writes = writes_](const RecordedRequest& request) {
      if (e2e::has(request.body, "concise semantic title")) {
        return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Heal\"})"}));
      }
      const std::string id = "call_" + std::to_string(*writes);
      if (declared_tools(request.body).empty() || call_output(request.body, id)) {
        return FakeReply::events(answer_frames("resp_a", {"Written."}));
      }
      const json::Object write{{"path", "note-" + std::to_string(*writes) + ".txt"},
                               {"expected_hash", nullptr},
                               {"content", "a note"}};
      return FakeReply::events(call_frames("resp_c", {{id, "write", write}}));
    });
    provider_.forget_bodies();
  }

  bool start(std::vector<std::string> env = {}) {
    session_.reset();
    session_ = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::move(env),
                                         installed_runtime_program(KOVRA_INSTALLED)),
        data_dir_, provider_);
    return session_->ready();
  }

  bool stop() {
    if (!session_) return true;
    session_->program().close_input();
    const auto status = session_->program().wait_exit(60s);
    session_.reset();
    return status == 0;
  }

  // One turn in `conversation` (a new one when empty); answers the run.finished event's data, or
  // none when the run did not start or end.
  std::optional<json::Value> turn(std::string& conversation) {
    ++*writes_;
    auto params = RunSession::shell_params("Write note " + std::to_string(*writes_), numbered_request(*writes_),
                                           "scoped", workspace_);
    if (!conversation.empty()) params["conversation_id"] = conversation;
    auto started = session_->start(params);
    if (!started) return std::nullopt;
    conversation = text_of(started->at("conversation_id"));
    auto finished = session_->event_of(text_of(started->at("run_id")), "run.finished");
    if (!finished) return std::nullopt;
    return finished->at("event").at("data");
  }

  bool completes(std::string& conversation) {
    const auto data = turn(conversation);
    EXPECT_TRUE(data) << (session_ ? session_->program().stderr_text() : "");
    if (!data) return false;
    EXPECT_EQ(data->at("status"), json::Value("completed")) << json::to_string(*data);
    return data->at("status") == json::Value("completed");
  }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  RunSession& session() { return *session_; }

 private:
  std::filesystem::path data_dir_, workspace_;
  std::shared_ptr<int> writes_ = std::make_shared<int>(0);
  FakeProvider provider_;
  std::unique_ptr<RunSession> session_;
};

// The indexes the statements of a start and a turn named, from the program's statement trace.
std::set<std::string> named_indexes(const std::filesystem::path& trace) {
  std::set<std::string> out;
  const std::string text = read_file(trace);
  const std::regex named(R"(INDEXED BY ([A-Za-z_0-9]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

int count_of(const std::filesystem::path& data_dir, const std::string& sql) {
  const auto rows = stored_rows(data_dir, sql);
  return rows.empty() ? -1 : std::stoi(rows.front());
}

TEST(SchemaHeal, AStartMakesAgainWhatTheStatementsNeedAndNamesIt) {
  TempDir root;
  Folder folder(root.path());
  const auto trace = root.path() / "statements.trace";
  ASSERT_TRUE(folder.start({"KOVRA_TEST_SQL_TRACE=" + trace.string()}));
  std::string conversation;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(folder.completes(conversation));
  ASSERT_TRUE(folder.stop());

  // Every index the start's and the turns' statements named, among them those a person's folder
  // was seen to lose.
  std::set<std::string> dropped = named_indexes(trace);
  for (const char* seen :
       {"transcript_large", "transcript_request_rows", "process_records_live", "agent_inbox_pending"}) {
    EXPECT_TRUE(dropped.contains(seen)) << seen << " is named by no traced statement";
    dropped.insert(seen);
  }
  std::string drops;
  for (const auto& index : dropped) drops += "DROP INDEX IF EXISTS " + index + ";";
  // And the recall's trigger for new actions, as if writes had come without it (its tables lack
  // them), and one of its tables; and a later build's step recorded beside this build's, so the
  // start runs only the steps of a reopen.
  ASSERT_TRUE(change_stored(folder.data_dir(),
                            drops + "DROP TRIGGER actions_recall_added; DELETE FROM conversation_actions; "
                                    "DROP TABLE action_file_heads; INSERT INTO schema_migrations "
                                    "VALUES('a_later_step', 22, '2026-12-31T00:00:00Z');"));

  ASSERT_TRUE(folder.start());
  ASSERT_TRUE(folder.completes(conversation));
  std::string fresh;
  ASSERT_TRUE(folder.completes(fresh));
  ASSERT_TRUE(folder.stop());
  const std::string log = runtime_log(folder.data_dir());
  for (const auto& index : dropped) {
    EXPECT_NE(log.find(R"("event":"schema_object_remade","kind":"INDEX","name":")" + index + "\""), std::string::npos)
        << index << " is not named as made again:\n"
        << log.substr(0, 4000);
  }
  EXPECT_NE(log.find(R"("name":"actions_recall_added")"), std::string::npos);
  // The table made again is named, and only it.
  EXPECT_NE(log.find(R"("kind":"TABLE","name":"action_file_heads","found":"missing")"), std::string::npos) << log;
  EXPECT_EQ(log.find(R"("kind":"TABLE","name":"conversation_actions")"), std::string::npos) << log;
  // The recall's tables hold every write again, those before the start among them.
  EXPECT_EQ(count_of(folder.data_dir(), "SELECT count(*) FROM conversation_actions"), 5);
  EXPECT_EQ(count_of(folder.data_dir(), "SELECT count(*) FROM action_file_heads"), 5);
}

// A store error on a turn's way, planted as a trigger that refuses the row a run's model stream
// writes: the run fails, its failure notice (the `run.failure` record the app reads through
// `events.list`) carries SQLite's message as its detail, and the log has one record of it with the
// operation that met it.
TEST(SchemaHeal, ATurnAStoreErrorEndsSaysWhy) {
  TempDir root;
  Folder folder(root.path());
  ASSERT_TRUE(folder.start());
  std::string conversation;
  ASSERT_TRUE(folder.completes(conversation));
  ASSERT_TRUE(folder.stop());
  ASSERT_TRUE(change_stored(folder.data_dir(), "CREATE TRIGGER planted BEFORE INSERT ON model_streams BEGIN "
                                               "SELECT RAISE(ABORT, 'planted store failure'); END;"));
  ASSERT_TRUE(folder.start());
  const auto data = folder.turn(conversation);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->at("status"), json::Value("failed"));
  EXPECT_EQ(data->at("reason"), json::Value("run_interrupted"));
  std::optional<json::Value> notice;
  if (const auto events = folder.session().replay()) {
    for (const auto& event : *events) {
      if (event.at("kind") == json::Value("run.failure")) notice = event.at("data");
    }
  }
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->at("code"), json::Value("run_interrupted"));
  EXPECT_EQ(notice->at("detail"), json::Value("planted store failure"));
  ASSERT_TRUE(folder.stop());
  const std::string log = runtime_log(folder.data_dir());
  const std::regex record(R"re("event":"store_failed","operation":"[A-Za-z_:]+RuntimeJournal::open_[a-z_]*stream",)re"
                          R"re("at":"[^"]+","error":"planted store failure")re");
  std::size_t records = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), record); it != std::sregex_iterator(); ++it) ++records;
  EXPECT_EQ(records, 1u) << log;
}

// A model that notes what each turn says and, in a run that asks, searches the conversation for
// "zebra"; the search's result is kept.
struct ZebraModel {
  std::mutex lock;
  std::optional<json::Value> found;

  FakeReply answer(const RecordedRequest& request) {
    const std::string& body = request.body;
    if (e2e::has(body, "concise semantic title")) {
      return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Zebras\"})"}));
    }
    if (!e2e::has(body, "Search the conversation")) {
      const std::string word = e2e::has(body, "zebra-two") ? "zebra-two" : "zebra-one";
      return FakeReply::events(answer_frames("resp_a", {"Noted " + word + "."}));
    }
    std::lock_guard held(lock);
    if (auto output = call_output(body, "call_zebra")) {
      found = std::move(*output);
      return FakeReply::events(answer_frames("resp_f", {"Found them."}));
    }
    return FakeReply::events(
        call_frames("resp_c", {{"call_zebra", "conversation_search", json::Object{{"query", "zebra"}}}}));
  }
};

// The texts of a search result's entries.
std::vector<std::string> hit_texts(const json::Value& result) {
  std::vector<std::string> out;
  const auto* data = result.as_object().if_contains("data");
  const auto* entries = data != nullptr && data->is_object() ? data->as_object().if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return out;
  for (const auto& entry : entries->as_array()) out.push_back(json::to_string(entry));
  return out;
}

std::size_t holding(const std::vector<std::string>& texts, std::string_view word) {
  return static_cast<std::size_t>(std::count_if(
      texts.begin(), texts.end(), [&](const std::string& t) { return t.find(word) != std::string::npos; }));
}

// A folder whose history index lost the trigger that fills its word indexes: the next start makes
// it again and names it, and a search then finds the turns after the start as well as before.
TEST(SchemaHeal, AStartHealsTheHistoryIndexSoSearchFindsLaterTurns) {
  TempDir root;
  const auto data_dir = root.path() / "state";
  FakeProvider provider;
  auto model = std::make_shared<ZebraModel>();
  provider.otherwise([model](const RecordedRequest& request) { return model->answer(request); });
  std::unique_ptr<RunSession> session;
  const auto start = [&] {
    session = std::make_unique<RunSession>(
        std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                         installed_runtime_program(KOVRA_INSTALLED)),
        data_dir, provider);
    return session->ready();
  };
  const auto stop = [&] {
    session->program().close_input();
    const auto status = session->program().wait_exit(60s);
    session.reset();
    return status == 0;
  };
  std::string conversation;
  int turns = 0;
  const auto turn = [&](const std::string& prompt, bool tools) {
    auto params = RunSession::start_params(prompt, numbered_request(++turns));
    if (!conversation.empty()) params["conversation_id"] = conversation;
    params["settings"].as_object()["supports_tools"] = tools;
    auto started = session->start(params);
    if (!started) return false;
    conversation = text_of(started->at("conversation_id"));
    auto finished = session->event_of(text_of(started->at("run_id")), "run.finished");
    return finished && finished->at("event").at("data").at("status") == json::Value("completed");
  };

  ASSERT_TRUE(start()) << session->program().stderr_text();
  ASSERT_TRUE(turn("Remember zebra-one.", false)) << session->program().stderr_text();
  ASSERT_TRUE(stop());
  ASSERT_TRUE(change_stored(data_dir, "DROP TRIGGER history_documents_insert"));
  ASSERT_TRUE(start()) << session->program().stderr_text();
  ASSERT_TRUE(turn("Remember zebra-two.", false)) << session->program().stderr_text();
  ASSERT_TRUE(turn("Search the conversation for zebras.", true)) << session->program().stderr_text();
  ASSERT_TRUE(stop());

  std::lock_guard held(model->lock);
  ASSERT_TRUE(model->found);
  const auto texts = hit_texts(*model->found);
  // Each turn's prompt and answer.
  EXPECT_EQ(holding(texts, "zebra-one"), 2u) << json::to_string(*model->found);
  EXPECT_EQ(holding(texts, "zebra-two"), 2u) << json::to_string(*model->found);
  const std::string log = runtime_log(data_dir);
  EXPECT_NE(log.find(R"("event":"schema_object_remade","kind":"TRIGGER","name":"history_documents_insert",)"
                     R"("found":"missing")"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_NE(log.find(R"("event":"history_index_refilled","refilled":["full_text","search_cache"])"), std::string::npos)
      << log.substr(0, 4000);
}

}  // namespace schema_heal
}  // namespace
}  // namespace kovra::e2e
