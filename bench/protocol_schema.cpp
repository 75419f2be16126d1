// The request check of the desktop protocol: the document's first compile, paid by the first
// request of a non-host method, and the check of every request line after it.

#include <benchmark/benchmark.h>

#include <string>

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace bench_protocol_schema {
namespace {

namespace protocol = kovra::runtime::protocol;
namespace rpc = kovra::runtime::rpc;
using kovra::json::Value;

Value parse(const std::string& text) { return kovra::json::parse(text).value(); }

const std::string kGrant =
    R"({"version":3,"revision":4,"mode":"scoped","origins":["https://example.com","https://docs.example.com"],)"
    R"("desktop":true,"temporary_input_source":false,"mcp_tools":["github.search","github.read"],)"
    R"("workspace":"/home/user/project","working_directory":"/home/user/project/src",)"
    R"("attachments":[{"path":"/home/user/notes.md","name":"notes.md","kind":"file"}],)"
    R"("shell":"sandbox","network":true,"keep_preview":false})";

rpc::ParsedRequest run_start() {
  return {
      "req-1", "run.start",
      parse(R"({"project_id":"p-1","settings":{"provider":"anthropic","model":"claude-sonnet","locale":"en",)"
            R"("max_iterations":40,"context_window":200000,"max_output_tokens":16000,"supports_tools":true,)"
            R"("supports_vision":true,"reasoning_effort":"medium","web_search":{"allowed_domains":[],"max_uses":5}},)"
            R"("permissions":)" +
            kGrant +
            R"(,"client_request_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("conversation_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
            R"("prompt":"Summarise the open issues in the repository and draft a plan for the next release."})")};
}

rpc::ParsedRequest conversation_update() {
  std::string title(255, 'x');
  return {"req-2", "conversation.update",
          parse(R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","expected_updated_at":")" + std::string(100, '2') +
                R"(","client_request_id":")" + std::string(100, 'c') +
                R"(","kind":"conversation.rename","payload":{"title":")" + title + R"(","archived":false}})")};
}

// Parse and compile the whole document, as the first non-host request does.
void BM_ProtocolFirstCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto built = protocol::ProtocolValidator::build(parse(std::string(protocol::schema_text())));
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_ProtocolFirstCompile)->Unit(benchmark::kMillisecond);

// Compile plus the first run.start, which compiles that method's branch.
void BM_ProtocolFirstRunStart(benchmark::State& state) {
  const Value request = rpc::request_value(run_start());
  for (auto _ : state) {
    auto built = protocol::ProtocolValidator::build(parse(std::string(protocol::schema_text())));
    benchmark::DoNotOptimize(built.value().accepts(request));
  }
}
BENCHMARK(BM_ProtocolFirstRunStart)->Unit(benchmark::kMillisecond);

void check(benchmark::State& state, const rpc::ParsedRequest& request) {
  const auto& validator = protocol::validator();
  if (!validator.accepts(rpc::request_value(request))) state.SkipWithError("request refused");
  for (auto _ : state) {
    const Value value = rpc::request_value(request);  // the check copies the parsed request once
    benchmark::DoNotOptimize(validator.accepts(value));
  }
}

void BM_CheckRunStart(benchmark::State& state) { check(state, run_start()); }
BENCHMARK(BM_CheckRunStart)->Unit(benchmark::kMicrosecond);

void BM_CheckConversationUpdate(benchmark::State& state) { check(state, conversation_update()); }
BENCHMARK(BM_CheckConversationUpdate)->Unit(benchmark::kMicrosecond);

// The same run.start against the whole document: every branch tried in turn.
void BM_CheckRunStartWholeDocument(benchmark::State& state) {
  const auto& validator = protocol::validator();
  const auto request = run_start();
  for (auto _ : state) {
    const Value value = rpc::request_value(request);
    benchmark::DoNotOptimize(validator.compiled().is_valid(value));
  }
}
BENCHMARK(BM_CheckRunStartWholeDocument)->Unit(benchmark::kMicrosecond);

// The copy of the parsed request that every check makes.
void BM_RequestCopy(benchmark::State& state) {
  const auto request = run_start();
  for (auto _ : state) benchmark::DoNotOptimize(rpc::request_value(request));
}
BENCHMARK(BM_RequestCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench_protocol_schema
