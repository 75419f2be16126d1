// Child agents of a real run as the app sees them over stdio: the parent's cards (what each child
// was asked, on which model and effort, what it does now, the approval it waits on), the reports
// they send and the parent's model reading them, the usage the engine's agent list shows, and the
// tree once children or the parent are deleted.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>

#include "e2e/run_session.hpp"

namespace kovra::e2e::agent_cards {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParent = "Lead the release of version two";
constexpr std::string_view kListPrompt = "List the agents now";
constexpr std::string_view kDocsMark = "DOCS-TASK";
constexpr std::string_view kTestsMark = "TESTS-TASK";
constexpr std::string_view kScoutMark = "SCOUT-TASK";
constexpr std::string_view kCheckerMark = "CHECKER-TASK";

const std::string kGolden = std::string(KOVRA_TEST_DATA_DIR) + "/agent_cards_over_stdio.golden.json";

// A task longer than a card line, so the card shows it cut.
std::string docs_task() {
  std::string task = std::string(kDocsMark) + " write the notes for version two";
  while (task.size() < 300) task += " and keep each entry brief";
  return task;
}

json::Value spawn(std::string_view name, const std::string& task, std::string_view kind,
                  std::optional<std::string_view> effort) {
  json::Object args{{"name", name}, {"task", task}, {"kind", kind}};
  if (effort) args["effort"] = *effort;
  if (kind == "conversation") args["report"] = true;
  return args;
}

FakeReply answer(const std::string& id, const std::string& text) {
  return FakeReply::events(answer_frames(id, {text}));
}

FakeReply calling(const std::string& id, const std::string& call_id, std::string_view tool, json::Value args) {
  return FakeReply::events(call_frames(id, {{call_id, std::string(tool), std::move(args)}}));
}

// The model of every run of the scenario, told apart by what each request carries: the parent's
// prompt, a child's task mark. The tests child's answer is held until the test lets it go.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer("resp_title", R"({\"title\":\"Release\"})");
  if (has(body, kParent)) {
    if (!call_output(body, "call_docs")) {
      return calling("resp_p1", "call_docs", "agent_spawn", spawn("docs", docs_task(), "conversation", std::nullopt));
    }
    if (!call_output(body, "call_tests")) {
      return calling("resp_p2", "call_tests", "agent_spawn",
                     spawn("tests", std::string(kTestsMark) + " run the suite", "conversation", std::nullopt));
    }
    if (!call_output(body, "call_scout")) {
      return calling("resp_p3", "call_scout", "agent_spawn",
                     spawn("scout", std::string(kScoutMark) + " count the files", "helper", std::nullopt));
    }
    if (has(body, kListPrompt) && !call_output(body, "call_list")) {
      return calling("resp_list", "call_list", "agent_list", json::Object{});
    }
    return answer("resp_noted", "Noted.");
  }
  if (has(body, kDocsMark)) {
    if (!call_output(body, "call_check")) {
      return calling("resp_d1", "call_check", "agent_spawn",
                     spawn("checker", std::string(kCheckerMark) + " check the links", "helper", std::nullopt));
    }
    if (has(body, "Links fine.")) return answer("resp_d2", "Docs written.");
    // The checker's report reaches this run while the answer streams, so the run reads it before
    // it ends: the docs child reports once.
    auto reply = answer("resp_d2", "Waiting for the checker.");
    reply.body.front().pause = std::chrono::milliseconds(1500);
    return reply;
  }
  if (has(body, kCheckerMark)) return answer("resp_c", "Links fine.");
  if (has(body, kTestsMark)) {
    auto reply = answer("resp_t", "Tests pass.");
    reply.body.back().held = true;
    return reply;
  }
  if (has(body, kScoutMark)) return answer("resp_s", "Scout counted 12 files.");
  return FakeReply::text(500, "{}");
}

// A card with what differs from run to run (ids, times) put in words, so it can be held to golden
// JSON; the time is checked to have the view's form first.
void normalise(json::Value& value, const std::map<std::string, std::string>& names) {
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  if (auto* array = value.if_array()) {
    for (auto& item : *array) normalise(item, names);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  for (auto& [key, member] : *object) {
    if (member.is_string()) {
      const std::string text(member.as_string());
      if (auto it = names.find(text); it != names.end()) member = it->second;
      if (key == "created_at") {
        EXPECT_TRUE(text.empty() || std::regex_match(text, kTime)) << text;
        member = "<time>";
      }
      if (key == "id" || key == "run_id" || key == "action_hash") member = "<" + std::string(key) + ">";
      if (key == "path") member = "<path>";
    }
    normalise(member, names);
  }
}

class AgentCards : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = data.path() / "work";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 40; ++i) {
      provider.push(scripted);
    }
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  json::Value result_of(std::string_view method, json::Object params) {
    auto reply = session->call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << (reply ? json::to_string(*reply) : session->program().stderr_text());
      return nullptr;
    }
    return reply->at("result");
  }
  json::Value get(const std::string& conversation) { return result_of("conversation.get", {{"id", conversation}}); }

  // Reads lines until `done` holds for the parent's read, for at most 30 s.
  json::Value until(const std::string& conversation, const std::function<bool(const json::Value&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      json::Value read = get(conversation);
      if (read.is_null() || done(read) || std::chrono::steady_clock::now() > end) return read;
      session->read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(200));
    }
  }

  std::string lines_so_far() {
    std::string out;
    for (const auto& event : session->events_seen()) {
      const auto kind = event.at("kind").as_string();
      if (kind == "message.delta") continue;
      out += std::string(kind) + " " + json::to_string(event.at("data")).substr(0, 300) + "\n";
    }
    for (const auto& sent : provider.requests()) out += "REQ " + sent.body.substr(0, 200) + "\n";
    return out;
  }

  FakeProvider provider;
  TempDir data;
  std::filesystem::path folder;
  std::unique_ptr<RunSession> session;
};

const json::Value* card_named(const json::Value& read, std::string_view name) {
  for (const auto& card : read.at("agents").as_array()) {
    if (card.at("name") == json::Value(name)) return &card;
  }
  return nullptr;
}

std::string state_of(const json::Value& read, std::string_view name) {
  const auto* card = card_named(read, name);
  return card ? std::string(card->at("state").as_string()) : std::string("<none>");
}

// The report cards in the order they were written, checked here; then by child and text, since
// the children finish in any order.
json::Value by_text(const json::Value& read) {
  std::vector<json::Value> cards(read.at("agent_reports").as_array().begin(),
                                 read.at("agent_reports").as_array().end());
  for (std::size_t i = 1; i < cards.size(); ++i) {
    EXPECT_LE(cards[i - 1].at("created_at").as_string(), cards[i].at("created_at").as_string());
  }
  auto key = [](const json::Value& card) {
    return std::string(card.at("name").as_string()) + "|" + std::string(card.at("text").as_string());
  };
  std::sort(cards.begin(), cards.end(), [&](const json::Value& a, const json::Value& b) { return key(a) < key(b); });
  return json::Array(cards.begin(), cards.end());
}

bool no_live_run(const json::Value& read) {
  for (const auto& run : read.at("runs").as_array()) {
    const auto status = run.at("status").as_string();
    if (status == "running" || status == "queued" || status == "waiting_approval" || status == "waiting_user") {
      return false;
    }
  }
  return true;
}

TEST_F(AgentCards, TheParentSeesItsChildrenTheirReportsAndWhatTheyUsed) {
  auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  // Children run like their parent: on its model, with its effort.
  params["settings"].as_object()["model"] = kSearchModel;
  params["settings"].as_object()["reasoning_effort"] = "medium";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string parent(started->at("conversation_id").as_string());

  // The docs child and the scout finish and report (the docs child once its own helper reported
  // to it); the parent's model reads every report; the tests child is held mid-answer.
  auto reported = [](const json::Value& r, std::initializer_list<std::string_view> names) {
    if (!no_live_run(r)) return false;
    std::size_t found = 0;
    for (const auto& report : r.at("agent_reports").as_array()) {
      if (report.at("read") != json::Value(true)) return false;
      for (auto name : names) found += report.at("name") == json::Value(name);
    }
    return found >= names.size();
  };
  json::Value read = until(parent, [&](const json::Value& r) {
    return r.at("agents").as_array().size() == 3 && state_of(r, "docs") == "idle" &&
           state_of(r, "scout") == "idle" && reported(r, {"docs", "scout"});
  });
  ASSERT_EQ(read.at("agents").as_array().size(), 3u) << json::to_string(read) << lines_so_far();
  std::map<std::string, std::string> names;
  // A link's time is written to the millisecond, with "+00:00".
  static const std::regex kLinkTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+00:00)");
  for (const auto& card : read.at("agents").as_array()) {
    EXPECT_EQ(card.at("session_id"), card.at("conversation_id"));
    EXPECT_TRUE(std::regex_match(std::string(card.at("created_at").as_string()), kLinkTime)) << card.at("created_at");
    names[std::string(card.at("session_id").as_string())] = "<" + std::string(card.at("name").as_string()) + ">";
  }
  names[parent] = "<parent>";
  const std::string docs = std::string(card_named(read, "docs")->at("session_id").as_string());
  const std::string tests = std::string(card_named(read, "tests")->at("session_id").as_string());
  json::Value while_running = json::Object{{"agents", read.at("agents")}, {"agent_reports", by_text(read)}};
  normalise(while_running, names);

  // The docs child's own helper is its card, not the parent's; the child shows its parent.
  const json::Value docs_read = get(docs);
  ASSERT_EQ(docs_read.at("agents").as_array().size(), 1u) << json::to_string(docs_read);
  EXPECT_EQ(docs_read.at("agents").at(0).at("name"), json::Value("checker"));
  EXPECT_EQ(docs_read.at("agents").at(0).at("title"), json::Value(nullptr));
  const json::Value parent_title = get(parent).at("conversation").at("title");
  EXPECT_EQ(docs_read.at("agent_parent"),
            json::Value(json::Object{{"session_id", parent}, {"conversation_id", parent}, {"title", parent_title},
                                     {"name", "docs"}, {"kind", "conversation"}, {"report", true}}));
  // The helper shows its parent too, though it is in no list of its own.
  EXPECT_EQ(get(std::string(docs_read.at("agents").at(0).at("session_id").as_string())).at("agent_parent").at("name"),
            json::Value("checker"));

  // The tests child is let go: it ends idle, without a step, and its report is read as well.
  provider.release();
  read = until(parent, [&](const json::Value& r) {
    return state_of(r, "tests") == "idle" && reported(r, {"docs", "scout", "tests"});
  });
  json::Value finished = json::Object{{"agents", read.at("agents")}, {"agent_reports", by_text(read)}};
  normalise(finished, names);
  json::Value whole = json::Object{{"while_running", while_running}, {"finished", finished}};
  const std::string text = json::to_pretty_string(whole) + "\n";
  if (std::getenv("KOVRA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden) << text;
  } else {
    std::ifstream in(kGolden);
    EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::size_t read_events = 0;
  for (const auto& event : session->events_seen()) {
    read_events += event.at("kind") == json::Value("agent.report_read") &&
                   event.at("conversation_id") == json::Value(parent);
  }
  EXPECT_EQ(read_events, read.at("agent_reports").as_array().size());
  EXPECT_EQ(get(tests).at("agent_parent").at("name"), json::Value("tests"));

  // The model's agent list, asked in a later run of the parent.
  auto again = RunSession::start_params(std::string(kListPrompt), std::string(kSecondRequest));
  again["conversation_id"] = parent;
  again["settings"].as_object()["supports_tools"] = true;
  auto listing = session->start(again);
  ASSERT_TRUE(listing) << session->program().stderr_text() << "last line read: "
                       << (session->lines_seen().empty() ? "none" : json::to_string(session->lines_seen().back()));
  ASSERT_TRUE(session->event_of(std::string(listing->at("run_id").as_string()), "run.finished"));
  std::optional<json::Value> listed;
  for (const auto& sent : provider.requests()) {
    if (auto output = call_output(sent.body, "call_list")) listed = output;
  }
  ASSERT_TRUE(listed) << session->program().stderr_text();

  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());

  // Each child's usage is the sum over its model calls as stored, with its newest run report.
  const json::Value* listed_data = listed->as_object().if_contains("data");
  ASSERT_NE(listed_data, nullptr) << json::to_string(*listed);
  std::size_t checked = 0;
  for (const auto& agent : listed_data->at("agents").as_array()) {
    const std::string word = "<" + std::string(agent.at("name").as_string()) + ">";
    std::string session_id;
    for (const auto& [id, name] : names) {
      if (name == word) session_id = id;
    }
    const auto sums =
        stored_rows(data.path(),
                    "SELECT COUNT(*)||','||SUM(json_extract(payload,'$.usage.usage.prompt_tokens'))||','||"
                    "SUM(json_extract(payload,'$.usage.usage.completion_tokens')) FROM runtime_events "
                    "WHERE kind='model.completed' AND conversation_id='" +
                        session_id + "'");
    ASSERT_EQ(sums.size(), 1u) << word;
    const auto& usage = agent.at("usage");
    EXPECT_EQ(std::to_string(usage.at("turns").to_number<std::int64_t>()) + "," +
                  std::to_string(usage.at("input_tokens").to_number<std::int64_t>()) + "," +
                  std::to_string(usage.at("output_tokens").to_number<std::int64_t>()),
              sums[0])
        << word;
    EXPECT_GT(usage.at("turns").to_number<std::int64_t>(), 0) << word;
    EXPECT_EQ(agent.at("last_report"), json::Value(json::Object{{"status", "completed"}})) << word;
    ++checked;
  }
  EXPECT_EQ(checked, 3u) << json::to_string(*listed);

  // Deleting the docs child takes it out of the parent's tree; deleting the parent leaves the
  // tests child on its own.
  session = std::make_unique<RunSession>(data.path(), provider);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  ASSERT_FALSE(result_of("conversation.delete", {{"id", docs}}).is_null());
  bool listed_parent = false;
  const json::Value page = result_of("conversation.page", {{"limit", 20}});
  for (const auto& item : page.at("items").as_array()) {
    if (item.at("id") != json::Value(parent)) continue;
    listed_parent = true;
    ASSERT_EQ(item.at("agent_children").as_array().size(), 1u) << json::to_string(item);
    EXPECT_EQ(item.at("agent_children").at(0).at("name"), json::Value("tests"));
  }
  EXPECT_TRUE(listed_parent);
  ASSERT_FALSE(result_of("conversation.delete", {{"id", parent}}).is_null());
  EXPECT_TRUE(get(tests).at("agent_parent").is_null());
}

}  // namespace
}  // namespace kovra::e2e::agent_cards
