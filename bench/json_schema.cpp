// JSON Schema validation on the hot paths: every tool call's arguments and every request line of
// the desktop protocol are checked against a schema compiled once.

#include <benchmark/benchmark.h>

#include <string>

#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace bench_json_schema {
namespace {

using kovra::json::Value;
using kovra::json_schema::Schema;

Value parse(const std::string& text) { return kovra::json::parse(text).value(); }

// A protocol-shaped document: a request frame whose oneOf holds one branch per method, each
// pinning `method` with const and pointing `params` at its record in $defs.
Value protocol_schema(int methods) {
  // The quotes are part of the text, so it can be spliced in directly as the JSON value of
  // "pattern".
  const std::string uuid = R"("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")";
  std::string defs, branches, names;
  for (int i = 0; i < methods; ++i) {
    std::string name = "group";
    // Method 101 lands in group 5, since 101 % 12 is 5. That makes group5.method101, the name
    // kRequest uses, so changing the 12 means changing the request too.
    name += std::to_string(i % 12);
    name += ".method";
    name += std::to_string(i);
    std::string record = "P";
    record += std::to_string(i);
    if (i != 0) {
      defs += ",";
      branches += ",";
      names += ",";
    }
    names += '"';
    names += name;
    names += '"';
    defs += "\"" + record + R"(":{"type":"object","additionalProperties":false,"required":["run_id","text"],)"
            R"("properties":{"run_id":{"type":"string","pattern":)" + uuid + R"(},)"
            R"("text":{"type":"string","minLength":1,"maxLength":20000},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":200,"format":"uint32"},)"
            R"("mode":{"type":"string","enum":["fast","full","none"]},)"
            R"("settings":{"$ref":"#/$defs/Settings"},)"
            R"("tags":{"type":"array","maxItems":16,"uniqueItems":true,"items":{"type":"string","maxLength":64}}}})";
    // A branch does not require its properties; the root's "required" does, and without it a
    // request lacking "method" would pass every const. With it, a listed name satisfies exactly
    // one const, as oneOf demands, and only that branch's record decides on the params.
    branches +=
        R"({"properties":{"method":{"const":")" + name + R"("},"params":{"$ref":"#/$defs/)" + record + R"("}}})";
  }
  // The leading comma follows the last P record, so the schema is well-formed JSON only for one
  // method or more.
  defs += R"(,"Settings":{"type":"object","additionalProperties":false,"required":["provider","model","locale"],)"
          R"("properties":{"provider":{"type":"string","minLength":1},"model":{"type":"string","maxLength":128},)"
          R"("locale":{"enum":["vi","en"]},"max_output_tokens":{"type":"integer","minimum":256,"maximum":1000000},)"
          R"("context_window":{"type":["integer","null"],"minimum":4096}}})";
  return parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
               R"("required":["id","method","params"],"additionalProperties":false,)"
               R"("properties":{"id":{"type":"string","minLength":1,"maxLength":128},"method":{"enum":[)" +
               names + R"(]},"params":{"type":"object"}},"$defs":{)" + defs + R"(},"oneOf":[)" + branches + "]}");
}

// Has to pass protocol_schema: the run_id has the 8-4-4-4-12 shape, the limit of 50 lies within 1
// to 200, the three tags differ, and context_window may be null. The method exists only when the
// schema is built with at least 102 methods.
const char* const kRequest =
    R"({"id":"req-8812","method":"group5.method101","params":{"run_id":"0b5f9a52-3c7e-4d2a-9f1e-6a8b2c4d5e6f",)"
    R"("text":"Tóm tắt các thay đổi trong thư mục src và đề xuất bước tiếp theo.","limit":50,"mode":"full",)"
    R"("settings":{"provider":"openai","model":"gpt-5","locale":"vi","max_output_tokens":8192,"context_window":null},)"
    R"("tags":["review","src","vi"]}})";

const char* const kToolArguments =
    R"({"sequence":4812,"neighbors":1,"entry_pointer":"/parts/0/text","entry_offset":0,)"
    R"("source_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})";

// Compiling and parsing happen before the loop, so the timing covers the yes-or-no check alone.
void BM_ToolArgumentsIsValid(benchmark::State& state) {
  auto schema = Schema::compile(*kovra::agent_types::history_schema("ConversationReadInput")).value();
  Value args = parse(kToolArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.is_valid(args));
}
BENCHMARK(BM_ToolArgumentsIsValid);

// Takes the same schema and arguments through validate instead of is_valid, so the gap between the
// two timings is the price of the fuller call.
void BM_ToolArgumentsCollect(benchmark::State& state) {
  auto schema = Schema::compile(*kovra::agent_types::history_schema("ConversationReadInput")).value();
  Value args = parse(kToolArguments);
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(args, 6));
}
BENCHMARK(BM_ToolArgumentsCollect);

void BM_ToolArgumentsRefused(benchmark::State& state) {
  auto schema = Schema::compile(*kovra::agent_types::history_schema("ConversationReadInput")).value();
  Value args = parse(R"({"sequence":0,"output_ref":"","neighbors":9,"include_images":true,"cursor":"x"})");
  for (auto _ : state) benchmark::DoNotOptimize(schema.validate(args, 6));
}
BENCHMARK(BM_ToolArgumentsRefused);

// The same record closed by unevaluatedProperties across an allOf: the one kind of schema that
// collects what its keywords evaluated. The plain record above must not pay for it.
Value unevaluated_variant(Value document) {
  // The document arrived by value, so these edits change a copy and leave the shared history
  // schema as it was.
  auto& root = document.as_object();
  kovra::json::Object inner;
  // Must come before the erase below; afterwards the lookup would create a null entry and the
  // inner schema would lose its properties.
  inner["properties"] = root["properties"];
  root.erase("properties");
  // This keyword sees only the "properties" beside it. Left at the root as false, it would refuse
  // every argument, since the properties now sit inside allOf.
  root.erase("additionalProperties");
  root["allOf"] = kovra::json::Array{Value(std::move(inner))};
  // Unlike additionalProperties, this one counts what the allOf branch evaluated, so the record's
  // own names pass and others are refused.
  root["unevaluatedProperties"] = false;
  return document;
}

void BM_ToolArgumentsUnevaluatedIsValid(benchmark::State& state) {
  auto schema =
      Schema::compile(unevaluated_variant(*kovra::agent_types::history_schema("ConversationReadInput"))).value();
  Value args = parse(kToolArguments);
  // A refused document could end the check early and give a flattering time, so a fixture that no
  // longer fits is reported and the loop does not run.
  if (!schema.is_valid(args)) state.SkipWithError("the arguments fixture does not pass");
  for (auto _ : state) benchmark::DoNotOptimize(schema.is_valid(args));
}
BENCHMARK(BM_ToolArgumentsUnevaluatedIsValid);

// Tool schemas are compiled per call by the argument check.
void BM_ToolSchemaCompile(benchmark::State& state) {
  Value document = *kovra::agent_types::history_schema("ConversationReadInput");
  for (auto _ : state) benchmark::DoNotOptimize(Schema::compile(document));
}
BENCHMARK(BM_ToolSchemaCompile);

void BM_ProtocolRequestIsValid(benchmark::State& state) {
  // 147 methods include the request's number 101. A valid answer also means establishing that the
  // other 146 branches do not match, so the number of methods bears on what is measured.
  auto schema = Schema::compile(protocol_schema(147)).value();
  Value request = parse(kRequest);
  if (!schema.is_valid(request)) state.SkipWithError("the request fixture does not pass");
  for (auto _ : state) benchmark::DoNotOptimize(schema.is_valid(request));
}
BENCHMARK(BM_ProtocolRequestIsValid);

void BM_ProtocolSchemaCompile(benchmark::State& state) {
  Value document = protocol_schema(147);
  for (auto _ : state) benchmark::DoNotOptimize(Schema::compile(document));
}
BENCHMARK(BM_ProtocolSchemaCompile);

}  // namespace
}  // namespace bench_json_schema
