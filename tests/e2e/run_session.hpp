#pragma once
// A runtime program signed in to the managed model service that the loopback provider serves,
// with what whole-run scenarios need: run starts, reading lines until one matches (keeping every
// line read), the run's events and the replay of stored events.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/runtime_process.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {

inline constexpr std::string_view kRunModel = "gpt-test";
// A model of the managed service whose upstream offers hosted web search.
inline constexpr std::string_view kSearchModel = "gpt-5";
// Client request ids of the first and second runs a scenario starts.
inline constexpr std::string_view kFirstRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kSecondRequest = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";

// The client request id of a scenario's run start number `n`, one of its own for each number.
std::string numbered_request(int n);

// The runtime program of the installed tree that KOVRA_TEST_INSTALLED_TREE names (an optimised
// install, for the loops run at full size), else the one of `tree`.
std::string installed_runtime_program(const std::filesystem::path& tree);

// A line or reply of the program as JSON; a malformed one throws, which fails the test.
json::Value parse(std::string_view text);
// The text of a JSON string value.
std::string text_of(const json::Value& value);

// The server-sent frames of one Responses answer streaming `deltas`.
std::vector<std::string> answer_frames(const std::string& response_id, const std::vector<std::string>& deltas);

// One call the model asks for: its id, the tool's name and the arguments.
struct ModelCall {
  std::string call_id;
  std::string name;
  json::Value arguments;
};
// The server-sent frames of one Responses answer that asks for `calls`.
std::vector<std::string> call_frames(const std::string& response_id, const std::vector<ModelCall>& calls);
// One reply streaming `text` whole; one asking for one call of `tool`, as "resp_<call id>".
kovra::testing::FakeReply answer_reply(const std::string& response_id, std::string_view text);
kovra::testing::FakeReply call_reply(const std::string& call_id, std::string_view tool, json::Value arguments);

// What a provider request of the Responses wire holds: the names of its declared tools, and the
// output sent back for a call (the tool's result, read as JSON), none when it holds no such output.
std::vector<std::string> declared_tools(const std::string& body);
std::optional<json::Value> call_output(const std::string& body, std::string_view call_id);
// Whether a provider request's body holds `text` anywhere.
inline bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

// Rows of a query on the program's state database, columns joined by "|"; the program must not be
// running.
std::vector<std::string> stored_rows(const std::filesystem::path& data_dir, const std::string& sql);
// Runs statements on the program's state database (a change a scenario needs between two starts);
// false when they could not run. The program must not be running.
bool change_stored(const std::filesystem::path& data_dir, const std::string& sql);

// Whether a session signs in to the managed model service as it starts, or only when told to.
enum class SignIn { at_start, later };

class RunSession {
 public:
  // Starts the program on `data_dir` and signs it in to `provider`; `ready()` says whether that worked.
  // `init` members are added to the `runtime.init` params.
  RunSession(const std::filesystem::path& data_dir, const kovra::testing::FakeProvider& provider,
             json::Object init = {});
  // The same with a program started by the caller (another account, a changed environment); with
  // SignIn::later, `ready()` says whether the init worked, and `sign_in` signs in.
  RunSession(std::unique_ptr<RuntimeProcess> program, const std::filesystem::path& data_dir,
             const kovra::testing::FakeProvider& provider, json::Object init = {}, SignIn sign_in = SignIn::at_start);

  bool ready() const { return ready_; }
  RuntimeProcess& program() { return *program_; }

  // Sends `managed.session` naming `provider`; true once it was answered with success.
  bool sign_in(const kovra::testing::FakeProvider& provider);

  // The params of a `run.start` with `prompt` on a new conversation.
  static json::Object start_params(const std::string& prompt, const std::string& request_id);
  // The same for a run that may call tools under a grant of `mode` ("scoped", "full_access") on
  // `workspace`, with the sandboxed shell and no network.
  static json::Object shell_params(const std::string& prompt, const std::string& request_id, std::string_view mode,
                                   const std::filesystem::path& workspace);
  // Starts a run; answers its run id, none when the start was refused.
  std::optional<std::string> start(const std::string& prompt, const std::string& request_id);
  // Starts a run with these params; answers the reply's result ({run_id, conversation_id, status}),
  // none when the start was refused.
  std::optional<json::Object> start(const json::Object& params);
  // Starts a run with these params and reads lines until that run has finished and a run of
  // another conversation (a child it started) streams; answers the start's result, none when the
  // start was refused or either did not happen.
  std::optional<json::Object> start_until_child_streams(const json::Object& params);

  // Reads lines until `done` holds for one, waiting at most `quiet` for each; every line read is
  // kept in `seen`.
  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done,
                                        std::chrono::milliseconds quiet = std::chrono::seconds(30));
  // The first line, read already or read now, for which `done` holds: for what a start does on
  // its own, which may come while the init's or the sign-in's reply is awaited.
  std::optional<json::Value> seen_or_read_until(const std::function<bool(const json::Value&)>& done,
                                                std::chrono::milliseconds quiet = std::chrono::seconds(30));
  std::optional<json::Value> reply_to(std::string_view id);
  // Sends one request under a fresh id and answers its reply (a result or an error), none when
  // the program did not answer.
  std::optional<json::Value> call(std::string_view method, json::Value params);
  // The run's first event line of `kind`.
  std::optional<json::Value> event_of(const std::string& run_id, std::string_view kind,
                                      std::chrono::milliseconds quiet = std::chrono::seconds(30));
  // The stored events after `after`, through `events.list`.
  std::optional<json::Array> replay(std::int64_t after = 0);
  // The event records (the `event` members) of the lines read so far.
  std::vector<json::Object> events_seen() const;
  // Every line read so far, replies too, in the order read.
  const std::vector<json::Value>& lines_seen() const { return seen_; }

 private:
  std::unique_ptr<RuntimeProcess> program_;
  std::vector<json::Value> seen_;
  int next_id_ = 0;
  bool ready_ = false;
};

}  // namespace kovra::e2e
