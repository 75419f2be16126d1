// Built-in argument schemas.

#include "kovra/tools/argument_schemas.hpp"

#include "kovra/tools_files/archive.hpp"

namespace kovra::tools::schemas {

namespace {

using json::Object;

Object integer(std::int64_t minimum, std::optional<std::int64_t> maximum = std::nullopt) {
  Object o{{"type", "integer"}, {"minimum", minimum}};
  if (maximum) o.emplace("maximum", *maximum);
  return o;
}

Object text(std::optional<std::int64_t> min_length, std::optional<std::int64_t> max_length) {
  Object o{{"type", "string"}};
  if (min_length) o.emplace("minLength", *min_length);
  if (max_length) o.emplace("maxLength", *max_length);
  return o;
}

Object path() { return text(1, 4096); }

Object cursor() {
  Object properties;
  properties.emplace("entry", integer(0));
  properties.emplace("line", integer(0));
  properties.emplace("fingerprint", Object{{"type", "string"}});
  Object o;
  o.emplace("type", "object");
  o.emplace("properties", std::move(properties));
  o.emplace("required", json::Array{"entry", "line", "fingerprint"});
  o.emplace("additionalProperties", false);
  return o;
}

Object hash(bool nullable) {
  Object o;
  if (nullable) {
    o.emplace("type", json::Array{"string", "null"});
  } else {
    o.emplace("type", "string");
  }
  o.emplace("pattern", "^[a-f0-9]{64}$");
  return o;
}

constexpr std::string_view kTimeoutText =
    "Hard execution deadline in seconds for preview=false: terminates the entire process tree when reached. "
    "Defaults to 600 if omitted. Retained preview=true processes use a 24-hour ceiling instead. Independent of the "
    "automatic 2-second initial response. Allow enough lifetime for any later work that needs this process.";
constexpr std::string_view kPreviewText =
    "Keep this process after the task completes; requires the user keep_preview grant. Defaults to false. A "
    "server needed only during the current task can use false with an adequate timeout_seconds.";

Arguments make(std::initializer_list<std::pair<std::string_view, Object>> properties,
               std::vector<std::string> required) {
  Arguments out;
  for (const auto& [name, schema] : properties) out.properties.emplace(name, schema);
  out.required = std::move(required);
  return out;
}

}  // namespace

std::optional<Arguments> for_tool(std::string_view name) {
  if (name == "read") {
    return make({{"path", path()}, {"offset", integer(0)}, {"byte_offset", integer(0)}, {"limit", integer(1, 2000)}},
                {"path"});
  }
  if (name == "list") return make({{"path", path()}, {"offset", integer(0)}}, {"path"});
  if (name == "find" || name == "search") {
    return make({{"path", path()}, {"query", text(1, 1000)}, {"cursor", cursor()}}, {"path", "query"});
  }
  if (name == "edit") {
    return make({{"path", path()}, {"expected_hash", hash(false)}, {"old_text", text(1, 200000)},
                 {"new_text", text(std::nullopt, 200000)}},
                {"path", "expected_hash", "old_text", "new_text"});
  }
  if (name == "write") {
    return make({{"path", path()}, {"expected_hash", hash(true)}, {"content", text(std::nullopt, 1000000)}},
                {"path", "expected_hash", "content"});
  }
  if (name == "archive_create") {
    Object sources;
    sources.emplace("type", "array");
    sources.emplace("minItems", 1);
    sources.emplace("maxItems", static_cast<std::int64_t>(tools_files::archive::kMaxMembers));
    sources.emplace("items", path());
    sources.emplace("description", "Regular files with at most " + std::to_string(tools_files::archive::kMaxBytes) +
                                       " bytes of combined uncompressed data.");
    return make({{"path", path()}, {"sources", sources}}, {"path", "sources"});
  }
  if (name == "exec") {
    Object timeout = integer(1, 1800);
    timeout.emplace("description", kTimeoutText);
    Object preview{{"type", "boolean"}, {"description", kPreviewText}};
    return make({{"command", text(1, 20000)}, {"timeout_seconds", timeout}, {"preview", preview}}, {"command"});
  }
  if (name == "process_status") return make({{"id", Object{{"type", "string"}}}, {"offset", integer(0)}}, {"id"});
  if (name == "process_input") {
    return make({{"id", Object{{"type", "string"}}}, {"text", text(std::nullopt, 20000)}}, {"id", "text"});
  }
  if (name == "process_cancel") return make({{"id", Object{{"type", "string"}}}}, {"id"});
  if (name == "request_user") return make({{"prompt", text(1, 2000)}}, {"prompt"});
  return std::nullopt;
}

}  // namespace kovra::tools::schemas
