// A hosted run whose catalogue holds application tools: they wait to be loaded on demand, so the
// first request declares tool_search and none of them; once the model searched, the next request
// declares the tools the search loaded. The run is the program's own engine run (the state
// database, the run host's package set, the model port against the loopback provider); only the
// application tools come from the test, where the connected MCP servers' tools come from in the
// program.

#include <algorithm>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/session/engine_run.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::session {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using model_port::testing::LineCapture;
using store::testing::open_state;
using store::testing::TempDir;

tools::registry::McpTool notes_tool(std::string name, std::string description) {
  tools::registry::McpTool tool;
  tool.selected.server_id = "notes";
  tool.selected.server_name = "Notes";
  tool.selected.tool_name = name;
  tool.name = "notes__" + name;
  tool.description = std::move(description);
  tool.input_schema = json::parse(R"({"type":"object","properties":{"title":{"type":"string"}}})").value();
  tool.effect = agent_types::Effect::read;
  return tool;
}

FakeReply tool_search_call(std::string_view query) {
  json::Object call;
  call["type"] = "function_call";
  call["id"] = "fc_1";
  call["call_id"] = "call_1";
  call["name"] = "tool_search";
  call["arguments"] = json::to_string(json::Value(json::Object{{"query", query}}));
  json::Object response;
  response["id"] = "resp_1";
  response["status"] = "completed";
  response["output"] = json::Array{call};
  response["usage"] = json::Object{{"input_tokens", 12}, {"output_tokens", 3}};
  json::Object completed;
  completed["type"] = "response.completed";
  completed["response"] = std::move(response);
  return FakeReply::events(
      {R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})",
       json::to_string(completed)});
}

json::Object body_of(const std::string& text) { return json::parse(text).value().as_object(); }

std::vector<std::string> declared(const json::Object& body) {
  std::vector<std::string> names;
  for (const auto& tool : body.at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  return names;
}

// The names the tool search's result (sent back with the call's output) lists as loaded.
std::vector<std::string> loaded(const json::Object& body) {
  std::vector<std::string> names;
  for (const auto& item : body.at("input").as_array()) {
    if (item.at("type") != json::Value("function_call_output")) continue;
    const auto output = json::parse(item.at("output").as_string()).value();
    for (const auto& tool : output.at("data").at("loaded").as_array()) names.emplace_back(tool.at("name").as_string());
  }
  return names;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(RunToolSearch, ApplicationToolsWaitForToolSearchAndArriveLoaded) {
  TempDir dir;
  LineCapture lines(dir / "lines");
  FakeProvider provider;
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
  auto subsystems = program::assemble_subsystems(services, runtime.executor());
  services::ManagedSession managed;
  managed.endpoint = provider.base_url();
  managed.token = crypto::SecretBuffer(std::string(64, 'b'));
  managed.business_id = 7;
  managed.models = {{"gpt-test", "openai"}};
  services->credentials.set_managed_session(std::move(managed));
  services->application_tools = [](const protocol::Permissions&) {
    return std::vector<tools::registry::McpTool>{notes_tool("create_note", "Create a note with a title."),
                                                 notes_tool("delete_note", "Delete a note."),
                                                 notes_tool("list_folders", "List the folders of notes.")};
  };

  store::StartedRun run;
  {
    auto guard = lock_for_test(*services->store);
    agent_types::settings::Settings settings;
    settings.provider = "kovra";
    settings.model = "gpt-test";
    settings.context_window = 128000;
    settings.max_output_tokens = 1024;
    settings.supports_tools = true;
    const auto grant = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
    store::RunOptions options{settings, grant, json::Object(), false};
    auto started = store::start_run(guard, std::nullopt, "0f8fad5b-d9cb-469f-a165-70867728950e", "fp",
                                    "Make a note called Groceries", options, {});
    ASSERT_TRUE(started) << started.error().message;
    run = *started;
  }

  provider.push(tool_search_call("create_note"));
  provider.push(model_port::testing::answer("Done.", "resp_2"));
  auto done =
      runtime.block_on(run_engine(services, subsystems, run.conversation_id, run.run_id, async::CancellationToken()));
  ASSERT_TRUE(done) << done.error().message;

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = body_of(requests[0].body);
  const auto second = body_of(requests[1].body);

  // First: the search tool and the history tools, no application tool; the prompt lists the
  // application with its count.
  const auto offered = declared(first);
  EXPECT_TRUE(has(offered, "tool_search"));
  EXPECT_TRUE(has(offered, "conversation_search"));
  for (const auto& name : offered) EXPECT_EQ(name.rfind("notes__", 0), std::string::npos) << name;
  const std::string instructions(first.at("instructions").as_string());
  EXPECT_NE(instructions.find("Applications whose tools are loaded on demand: find and load them with tool_search "
                              "before calling them.\n- Notes (3 tools)"),
            std::string::npos)
      << instructions;

  // Then: the tools the search loaded are declared, the named one first among them.
  const auto found = loaded(second);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), "notes__create_note");
  const auto now = declared(second);
  for (const auto& name : found) EXPECT_TRUE(has(now, name)) << name;
  for (const auto& name : now) {
    if (name.rfind("notes__", 0) == 0) {
      EXPECT_TRUE(has(found, name)) << name;
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::session
