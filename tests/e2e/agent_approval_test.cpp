// A question asked inside a child agent's own helper, over stdio: the helper's run waits for the
// person (it is not refused for being a child's run), the parent's conversation list shows the
// child waiting, the helper's card carries the pending approval, and the person's answer lets the
// write happen.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e/run_session.hpp"

namespace kovra::e2e::agent_approval {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParent = "Prepare the release notes";
constexpr std::string_view kDocsMark = "DOCS-TASK";
constexpr std::string_view kWriterMark = "WRITER-TASK";

FakeReply answer(const std::string& id, const std::string& text) {
  return FakeReply::events(answer_frames(id, {text}));
}

FakeReply calling(const std::string& id, const std::string& call_id, std::string_view tool, json::Value args) {
  return FakeReply::events(call_frames(id, {{call_id, std::string(tool), std::move(args)}}));
}

// The parent starts the docs child, which gives its helper a write to do. The docs child's later
// requests carry the helper's task too, so the docs child is told apart first.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer("resp_title", R"({\"title\":\"Notes\"})");
  if (has(body, kParent)) {
    if (!call_output(body, "call_docs")) {
      json::Object args{{"name", "docs"}, {"task", std::string(kDocsMark) + " write the notes"},
                        {"kind", "conversation"}, {"report", true}};
      return calling("resp_p1", "call_docs", "agent_spawn", std::move(args));
    }
    return answer("resp_p2", "Started.");
  }
  if (has(body, kDocsMark)) {
    if (!call_output(body, "call_writer")) {
      json::Object args{
          {"name", "writer"}, {"task", std::string(kWriterMark) + " write notes.txt"}, {"kind", "helper"}};
      return calling("resp_d1", "call_writer", "agent_spawn", std::move(args));
    }
    return answer("resp_d2", "Asked the writer.");
  }
  if (has(body, kWriterMark)) {
    if (!call_output(body, "call_write")) {
      json::Object args{{"path", "notes.txt"}, {"expected_hash", nullptr}, {"content", "Version two."}};
      return calling("resp_w1", "call_write", "write", std::move(args));
    }
    return answer("resp_w2", "Written.");
  }
  return FakeReply::text(500, "{}");
}

class AgentApproval : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = data.path() / "work";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 20; ++i) provider.push(scripted);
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

  // Asks `read` until `done` holds for its answer, for at most 30 s.
  json::Value until(const std::function<json::Value()>& read, const std::function<bool(const json::Value&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      json::Value got = read();
      if (got.is_null() || done(got) || std::chrono::steady_clock::now() > end) return got;
      session->read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(200));
    }
  }

  FakeProvider provider;
  TempDir data;
  std::filesystem::path folder;
  std::unique_ptr<RunSession> session;
};

const json::Value* named(const json::Value& list, std::string_view name) {
  for (const auto& item : list.as_array()) {
    if (item.at("name") == json::Value(name)) return &item;
  }
  return nullptr;
}

TEST_F(AgentApproval, AHelpersQuestionWaitsForThePersonAndShowsOnTheTree) {
  auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "supervised";
  params["permissions"].as_object()["workspace"] = folder.string();
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string parent(started->at("conversation_id").as_string());

  // The parent's row in the list shows the docs child waiting, for its helper's question.
  const auto page = [&] { return result_of("conversation.page", {{"limit", 10}}); };
  const auto docs_waiting = [&](const json::Value& p) {
    for (const auto& item : p.at("items").as_array()) {
      if (item.at("id") != json::Value(parent)) continue;
      const auto* docs = named(item.at("agent_children"), "docs");
      return docs != nullptr && docs->at("waiting") == json::Value(true);
    }
    return false;
  };
  const json::Value listed = until(page, docs_waiting);
  ASSERT_TRUE(docs_waiting(listed)) << json::to_string(listed) << session->program().stderr_text();
  EXPECT_FALSE(std::filesystem::exists(folder / "notes.txt"));

  // The helper's card, in the docs child's read, carries the question with its action hash.
  const auto* docs = named(listed.at("items").at(0).at("agent_children"), "docs");
  ASSERT_NE(docs, nullptr);
  const std::string docs_id(docs->at("session_id").as_string());
  const json::Value docs_read = result_of("conversation.get", {{"id", docs_id}});
  const auto* writer = named(docs_read.at("agents"), "writer");
  ASSERT_NE(writer, nullptr) << json::to_string(docs_read);
  const auto& approval = writer->at("approval");
  ASSERT_TRUE(approval.is_object()) << json::to_string(*writer);
  EXPECT_EQ(approval.at("action_hash").as_string().size(), 64u) << json::to_string(approval);

  // The person approves it as the app does, through the helper's pending question.
  const std::string writer_id(writer->at("session_id").as_string());
  const json::Value execution = result_of("conversation.execution", {{"id", writer_id}});
  ASSERT_TRUE(execution.at("approval").is_object()) << json::to_string(execution);
  const json::Value answered = result_of(
      "approval.resolve",
      {{"approval_id", execution.at("approval").at("id")}, {"approved", true}, {"remember", nullptr}});
  EXPECT_EQ(answered.at("accepted"), json::Value(true)) << json::to_string(answered);
  const json::Value settled = until(page, [&](const json::Value& p) { return !docs_waiting(p); });
  EXPECT_FALSE(docs_waiting(settled)) << json::to_string(settled);
  const auto written = until([&] { return json::Value(std::filesystem::exists(folder / "notes.txt")); },
                             [](const json::Value& v) { return v.as_bool(); });
  std::string seen;
  for (const auto& event : session->events_seen()) {
    const auto kind = event.at("kind").as_string();
    if (kind == "tool.finished" || kind == "approval.required" || kind == "run.finished" || kind == "agent.state") {
      seen += std::string(kind) + " " + json::to_string(event.at("data")).substr(0, 400) + "\n";
    }
  }
  EXPECT_TRUE(written.as_bool()) << seen;
  std::ifstream in(folder / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Version two.");
}

}  // namespace
}  // namespace kovra::e2e::agent_approval
