// One tool_search query over 2,000 on-demand tools, each with a description and a small argument
// schema, over the catalogue's index. Target: under 1 ms per query. Also the split of the same catalogue for a request.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kovra/agent_core/tool_search.hpp"
#include "kovra/base/json.hpp"

namespace bench_tool_search {
namespace {

namespace json = kovra::json;
using kovra::agent_types::Exposure;
using kovra::agent_types::ToolDefinition;
using kovra::agent_types::ToolNamespace;

// catalogue() takes indices modulo 8 here and modulo 16 for the nouns, so adding or removing a
// word means changing those literals too.
const char* const kVerbs[] = {"create", "list", "delete", "update", "search", "read", "send", "share"};
const char* const kNouns[] = {"issue", "message", "file", "event", "contact", "task", "note", "record",
                              "invoice", "ticket", "page", "channel", "folder", "deal", "order", "report"};

// Deterministic: the same n gives the same tools, so runs compare. Every 20 consecutive tools
// share an app, which makes 100 apps out of 2,000 tools.
std::vector<ToolDefinition> catalogue(std::size_t n) {
  std::vector<ToolDefinition> tools;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string app = "app" + std::to_string(i / 20);
    const std::string verb = kVerbs[i % 8];
    // The noun moves on once per pass over the verbs, so a verb and noun pair comes back only
    // after 128 tools.
    const std::string noun = kNouns[(i / 8) % 16];
    ToolDefinition d;
    // The index at the end keeps ids unique once pairs repeat: i = 30 gives app1__send_event30.
    d.id = app + "__" + verb + "_" + noun + std::to_string(i);
    d.version = 1;
    d.description = "Use this to " + verb + " a " + noun + " in " + app +
                    ". Returns the affected records with their identifiers, timestamps and owners.";
    // The parse result is dereferenced unchecked, which holds while the nouns need no JSON
    // escaping.
    d.schema = *json::parse(
        R"({"type":"object","properties":{"id":{"type":"string","description":"Identifier of the )" + noun +
        R"("},"fields":{"type":"object","description":"Values to set"},"limit":{"type":"integer"}}})");
    d.timeout_ms = 1000;
    // This name has no index, yet stays distinct within an app, whose 20 tools are fewer than the
    // 128 pairs.
    d.namespace_ = ToolNamespace{app, "Application " + app, "Business records of " + app + ".\nMore.",
                                 verb + noun, Exposure::deferred};
    tools.push_back(std::move(d));
  }
  return tools;
}

void BM_Search2000(benchmark::State& state) {
  const auto tools = catalogue(2000);
  const char* const queries[] = {"send an invoice to a customer", "app7__delete_task30 and list folders",
                                 "Überweisung erstellen", "search tickets by owner"};
  // Built once per catalogue, as the run's tool_search does.
  const kovra::agent_core::tool_search::Index index(tools);
  // Rotates through the four queries, so the reported time is a mean over them, not the cost of
  // one.
  std::size_t q = 0;
  for (auto _ : state) {
    auto found = index.search(queries[q++ % 4], 8);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Search2000)->Unit(benchmark::kMillisecond);

void BM_Split2000(benchmark::State& state) {
  // Built before the loop, so only the split is timed.
  const auto tools = catalogue(2000);
  for (auto _ : state) {
    auto split = kovra::agent_core::tool_search::split(tools, 128000);
    benchmark::DoNotOptimize(split);
  }
}
BENCHMARK(BM_Split2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_tool_search
