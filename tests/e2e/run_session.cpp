// The signed-in runtime of whole-run scenarios.

#include "e2e/run_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::e2e {
namespace {

// True only for a reply that came and holds a "result": a wait that ran out, a line that is no
// object and an error reply all read as false.
bool answered(const std::optional<json::Value>& reply) {
  return reply && reply->is_object() && reply->as_object().contains("result");
}

// The pointer reaches into `line`, so it must not outlive it; events_seen copies for that reason.
// Replies and lines whose "event" is no object give null.
const json::Object* event_member(const json::Value& line) {
  if (!line.is_object()) return nullptr;
  const auto* event = line.as_object().if_contains("event");
  return event != nullptr && event->is_object() ? &event->as_object() : nullptr;
}

}  // namespace

// Malformed text throws instead of giving an empty value, and the helpers below that read request
// bodies let the exception pass to their caller.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return std::move(*parsed);
}

std::string text_of(const json::Value& value) { return std::string(value.as_string()); }

// The number fills the last twelve digits: 7 gives 00000000-0000-4000-8000-000000000007. Those 36
// characters and the terminator fit the buffer. `n` must not be negative, since the minus sign
// would take a digit's place.
std::string numbered_request(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A variable that is set but empty counts as unset, so `tree` is used then. The path is put
// together without checking that the program exists.
std::string installed_runtime_program(const std::filesystem::path& tree) {
  const char* named = std::getenv("KOVRA_TEST_INSTALLED_TREE");
  const std::filesystem::path root = named != nullptr && *named != '\0' ? std::filesystem::path(named) : tree;
  return (root / "Contents" / "Resources" / "runtime" / "kovra-agent-runtime").string();
}

// One string per row, in the order the statement gives them. A database that cannot be opened or
// keyed, or a statement that cannot be prepared, gives an empty list, the same as a query without
// rows.
std::vector<std::string> stored_rows(const std::filesystem::path& data_dir, const std::string& sql) {
  std::vector<std::string> out;
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  if (!db || !db->key(crypto::SecretBuffer(std::string(64, 'a')))) return out;
  auto stmt = db->prepare(sql);
  if (!stmt) return out;
  // Two ways out: the loop condition ends it when a step fails, the inner test when a step
  // succeeds but has no further row. Rows gathered before a failure are still returned.
  while (auto row = stmt->step()) {
    if (!*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      // Columns are joined without escaping: 3 and done become "3|done", while a single column
      // stands alone.
      if (c > 0) line += "|";
      line += std::string(stmt->column_text(c));
    }
    out.push_back(line);
  }
  return out;
}

// Each step runs only if the one before it succeeded, so true means the statement was carried out.
bool change_stored(const std::filesystem::path& data_dir, const std::string& sql) {
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  return db && db->key(crypto::SecretBuffer(std::string(64, 'a'))) && db->exec(sql);
}

// Gives one opening frame, one frame per delta and one completion, so {"Hel"} makes three. Tests
// rely on this order when they send only the first two or drop the last to leave an answer
// unfinished. The id and the deltas are pasted into JSON text as they are, so quotes and
// backslashes in them must come already escaped, as in the titles the tests pass.
std::vector<std::string> answer_frames(const std::string& response_id, const std::vector<std::string>& deltas) {
  std::vector<std::string> frames = {R"({"type":"response.created","response":{"id":")" + response_id +
                                     R"(","status":"in_progress","output":[]}})"};
  // The completion repeats the joined deltas, {"a", "b"} as "ab", so the final text agrees with
  // what was streamed.
  std::string whole;
  for (const auto& delta : deltas) {
    whole += delta;
    frames.push_back(
        R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
        delta + R"("})");
  }
  frames.push_back(R"({"type":"response.completed","response":{"id":")" + response_id +
                   R"(","status":"completed","output":[{"type":"message","id":"msg_1","role":"assistant",)"
                   R"("content":[{"type":"output_text","text":")" +
                   whole + R"(","annotations":[]}]}],"usage":{"input_tokens":12,"output_tokens":3}}})");
  return frames;
}

// The text goes out as a single delta and must be escaped as answer_frames needs it.
kovra::testing::FakeReply answer_reply(const std::string& response_id, std::string_view text) {
  return kovra::testing::FakeReply::events(answer_frames(response_id, {std::string(text)}));
}

// The response id is derived from the call's: "call_1" answers as "resp_call_1". Distinct call ids
// therefore keep the responses distinct too.
kovra::testing::FakeReply call_reply(const std::string& call_id, std::string_view tool, json::Value arguments) {
  return kovra::testing::FakeReply::events(
      call_frames("resp_" + call_id, {{call_id, std::string(tool), std::move(arguments)}}));
}

// The calls appear only in the completion; nothing is streamed before it. That frame is built as
// JSON values, so names and arguments need no escaping by the caller, but `response_id` is also
// pasted raw into the opening frame.
std::vector<std::string> call_frames(const std::string& response_id, const std::vector<ModelCall>& calls) {
  json::Array output;
  for (const auto& call : calls) {
    json::Object item;
    item["type"] = "function_call";
    item["id"] = "fc_" + call.call_id;
    item["call_id"] = call.call_id;
    item["name"] = call.name;
    // The arguments travel as JSON text inside a string, not as a nested object: {"x":1} is sent
    // as "{\"x\":1}".
    item["arguments"] = json::to_string(call.arguments);
    output.push_back(std::move(item));
  }
  json::Object response;
  response["id"] = response_id;
  response["status"] = "completed";
  response["output"] = std::move(output);
  response["usage"] = json::Object{{"input_tokens", 12}, {"output_tokens", 3}};
  json::Object completed;
  completed["type"] = "response.completed";
  completed["response"] = std::move(response);
  return {R"({"type":"response.created","response":{"id":")" + response_id +
              R"(","status":"in_progress","output":[]}})",
          json::to_string(completed)};
}

// A request without a "tools" array gives an empty list, which lets a scripted model tell a run
// without tools from one with them. Entries lacking a string name are passed over.
std::vector<std::string> declared_tools(const std::string& body) {
  std::vector<std::string> names;
  const json::Value request = parse(body);
  const auto* tools = request.as_object().if_contains("tools");
  if (tools == nullptr || !tools->is_array()) return names;
  for (const auto& tool : tools->as_array()) {
    const auto* name = tool.is_object() ? tool.as_object().if_contains("name") : nullptr;
    if (name != nullptr && name->is_string()) names.emplace_back(name->as_string());
  }
  return names;
}

// Empty until the request carries the call's result, so a scripted model can use it to choose
// between asking for the call and answering.
std::optional<json::Value> call_output(const std::string& body, std::string_view call_id) {
  const json::Value request = parse(body);
  const auto* input = request.as_object().if_contains("input");
  if (input == nullptr || !input->is_array()) return std::nullopt;
  for (const auto& item : input->as_array()) {
    if (!item.is_object()) continue;
    const auto& object = item.as_object();
    const auto* type = object.if_contains("type");
    const auto* id = object.if_contains("call_id");
    const auto* output = object.if_contains("output");
    // The type is compared as well as the id, because a call and its result can share one call_id.
    // The null tests stand before the comparisons that dereference.
    if (type == nullptr || *type != json::Value("function_call_output") || id == nullptr ||
        *id != json::Value(call_id) || output == nullptr || !output->is_string()) {
      continue;
    }
    // The output string is itself JSON and is parsed a second time; plain text here would throw.
    return parse(output->as_string());
  }
  return std::nullopt;
}

RunSession::RunSession(const std::filesystem::path& data_dir, const kovra::testing::FakeProvider& provider,
                       json::Object init)
    : RunSession(std::make_unique<RuntimeProcess>(), data_dir, provider, std::move(init)) {}

// A failed step returns early and leaves ready_ as it was, so tests check ready() before anything
// else. The init reply is awaited before sign-in is sent.
RunSession::RunSession(std::unique_ptr<RuntimeProcess> program, const std::filesystem::path& data_dir,
                       const kovra::testing::FakeProvider& provider, json::Object init, SignIn sign_in)
    : program_(std::move(program)) {
  auto params = init_params(data_dir);
  // The caller's members are laid over the defaults, replacing those of the same name.
  for (auto& [name, value] : init) params[name] = std::move(value);
  if (!program_->send(request("init", "runtime.init", std::move(params)))) return;
  if (!answered(reply_to("init"))) return;
  // With SignIn::later the session counts as ready once init is answered, and the test calls
  // sign_in itself. `this->` is needed because the parameter hides the method.
  ready_ = sign_in == SignIn::later || this->sign_in(provider);
}

bool RunSession::sign_in(const kovra::testing::FakeProvider& provider) {
  json::Object session;
  session["endpoint"] = provider.base_url();
  session["token"] = std::string(64, 'b');
  session["business_id"] = 7;
  json::Object models;
  models[kRunModel] = "openai";
  models[kSearchModel] = "openai";
  session["models"] = std::move(models);
  // All requests numbered here share one counter, so a second sign-in gets a new id and cannot be
  // matched to the first one's reply.
  const std::string id = "session-" + std::to_string(++next_id_);
  if (!program_->send(request(id, "managed.session", session))) return false;
  return answered(reply_to(id));
}

// The prompt and request id are pasted into JSON text, so a bare quote or line break in either
// makes parse throw. The caller gets its own object and can change settings, permissions or the
// conversation before starting.
json::Object RunSession::start_params(const std::string& prompt, const std::string& request_id) {
  return parse(R"({"project_id":null,"resume_run_id":null,"settings":{"provider":"kovra","model":")" +
               std::string(kRunModel) +
               R"(","locale":"en","max_iterations":0,"context_window":128000,"max_output_tokens":1024},)"
               R"("permissions":{"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,)"
               R"("mcp_tools":[]},)"
               R"("client_request_id":")" +
               request_id + R"(","conversation_id":null,"prompt":")" + prompt + R"("})")
      .as_object();
}

json::Object RunSession::shell_params(const std::string& prompt, const std::string& request_id, std::string_view mode,
                                      const std::filesystem::path& workspace) {
  auto params = start_params(prompt, request_id);
  params["settings"].as_object()["supports_tools"] = true;
  // A reference, so the writes below land in `params` itself; `mode` replaces the default
  // "supervised".
  auto& grant = params["permissions"].as_object();
  grant["mode"] = mode;
  grant["workspace"] = workspace.string();
  grant["shell"] = "sandbox";
  grant["network"] = false;
  return params;
}

// For tests that need just the run's id; the overload below answers the whole result, its
// conversation_id included.
std::optional<std::string> RunSession::start(const std::string& prompt, const std::string& request_id) {
  const std::string id = "start-" + std::to_string(++next_id_);
  if (!program_->send(request(id, "run.start", start_params(prompt, request_id)))) return std::nullopt;
  auto reply = reply_to(id);
  if (!answered(reply)) return std::nullopt;
  return std::string(reply->at("result").at("run_id").as_string());
}

std::optional<json::Object> RunSession::start(const json::Object& params) {
  const std::string id = "start-" + std::to_string(++next_id_);
  if (!program_->send(request(id, "run.start", params))) return std::nullopt;
  auto reply = reply_to(id);
  if (!answered(reply) || !reply->at("result").is_object()) return std::nullopt;
  return reply->at("result").as_object();
}

// Returns once the started run has finished and some other run has streamed text, whichever comes
// first. What it answers is the start's result, not the line that ended the wait.
std::optional<json::Object> RunSession::start_until_child_streams(const json::Object& params) {
  auto started = start(params);
  if (!started) return std::nullopt;
  const json::Value run_id = started->at("run_id");
  bool finished = false;
  bool child_streams = false;
  auto seen = read_until([&](const json::Value& line) {
    const auto* event = event_member(line);
    if (event == nullptr) return false;
    const auto& kind = event->at("kind");
    // Both flags stay set once raised, since the two events arrive on different lines.
    finished = finished || (kind == json::Value("run.finished") && event->at("run_id") == run_id);
    child_streams = child_streams || (kind == json::Value("message.delta") && event->at("run_id") != run_id);
    return finished && child_streams;
  });
  if (!seen) return std::nullopt;
  return started;
}

// Lines are consumed as they are read, so waits must follow the order of arrival: a later call
// does not find a line an earlier one passed. `quiet` is given afresh to each read, so it bounds
// the gap between lines, not the whole wait. `done` runs once per line, which lets a predicate
// count.
std::optional<json::Value> RunSession::read_until(const std::function<bool(const json::Value&)>& done,
                                                  std::chrono::milliseconds quiet) {
  for (;;) {
    auto line = program_->read_json(quiet);
    if (!line) return std::nullopt;
    // Stored before the test, so the matching line is among those seen as well.
    seen_.push_back(*line);
    if (done(*line)) return line;
  }
}

// For a line that may already have gone by during another wait. The earliest match wins, so a
// repeated event can answer with an old occurrence, and a counting predicate starts again from the
// first line.
std::optional<json::Value> RunSession::seen_or_read_until(const std::function<bool(const json::Value&)>& done,
                                                          std::chrono::milliseconds quiet) {
  for (const auto& line : seen_) {
    if (done(line)) return line;
  }
  return read_until(done, quiet);
}

// Events that arrive ahead of the reply are read past and stay in seen_. An error reply matches
// too, so callers test it with answered.
std::optional<json::Value> RunSession::reply_to(std::string_view id) {
  return read_until([id](const json::Value& line) {
    if (!line.is_object()) return false;
    const auto* member = line.as_object().if_contains("id");
    return member != nullptr && member->is_string() && member->as_string() == id;
  });
}

// Unlike start, this hands back the whole reply, errors included, so a test can examine a refusal.
std::optional<json::Value> RunSession::call(std::string_view method, json::Value params) {
  const std::string id = "call-" + std::to_string(++next_id_);
  if (!program_->send(request(id, method, std::move(params)))) return std::nullopt;
  return reply_to(id);
}

// Looks only at lines not yet read: after waiting for "run.finished", an earlier "message.delta"
// of that run can no longer be found here.
std::optional<json::Value> RunSession::event_of(const std::string& run_id, std::string_view kind,
                                                std::chrono::milliseconds quiet) {
  return read_until([&run_id, kind](const json::Value& line) {
    const auto* event = event_member(line);
    return event != nullptr && event->at("run_id") == json::Value(run_id) && event->at("kind").as_string() == kind;
  }, quiet);
}

// The events come inside one reply's result, so they do not show up in events_seen. An empty array
// means none were listed; no value means the request failed.
std::optional<json::Array> RunSession::replay(std::int64_t after) {
  const std::string id = "replay-" + std::to_string(++next_id_);
  json::Object params;
  params["after"] = after;
  if (!program_->send(request(id, "events.list", params))) return std::nullopt;
  auto reply = reply_to(id);
  if (!answered(reply) || !reply->at("result").is_array()) return std::nullopt;
  return reply->at("result").as_array();
}

// Copies in order of arrival, limited to lines some wait has already read; output still unread
// when the program is killed is not included.
std::vector<json::Object> RunSession::events_seen() const {
  std::vector<json::Object> events;
  for (const auto& line : seen_) {
    if (const auto* event = event_member(line)) events.push_back(*event);
  }
  return events;
}

}  // namespace kovra::e2e
