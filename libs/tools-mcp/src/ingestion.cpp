// A server's paged tool list turned into checked catalog tools with ids, fingerprints and effects.

#include <unordered_set>

#include "kovra/base/sha256.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::tools_mcp {
namespace {

// Asks a session for its tools page by page and turns each entry into a checked catalog tool.
// Every entry passes through one accumulator, which holds the names seen, the tools built and the
// running size, so the limits apply across pages and not to each page alone. The first entry that
// breaks a rule fails the whole collection; no partial list is returned. Ids come from who and
// where the tool is, fingerprints from what it says about itself.
constexpr auto kPageTimeout = std::chrono::seconds(30);

void copy_member(json::Object& out, const json::Object& from, std::string_view name) {
  // An absent member stays absent, which keeps it distinct from one given as null in the
  // fingerprint.
  if (const auto* value = from.if_contains(name)) out[name] = *value;
}

// The tool with only the members that define it, in their fixed order.
json::Object defining_members(const json::Object& tool) {
  // The result is serialised for the fingerprint, so the order of these steps is part of it:
  // moving a member would change the fingerprints of unchanged tools. Members not named here have
  // no influence.
  json::Object out;
  for (auto name : {"name", "title", "description", "inputSchema", "outputSchema"}) copy_member(out, tool, name);
  if (const auto* annotations = tool.if_contains("annotations")) {
    if (const auto* object = annotations->if_object()) {
      json::Object kept;
      for (auto name : {"title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
        copy_member(kept, *object, name);
      }
      out["annotations"] = std::move(kept);
    } else {
      // A value of the wrong type is kept as it stands, so a change to it still shows in the
      // fingerprint.
      out["annotations"] = *annotations;
    }
  }
  if (const auto* icons = tool.if_contains("icons")) {
    if (const auto* list = icons->if_array()) {
      json::Array kept;
      for (const auto& icon : *list) {
        if (const auto* object = icon.if_object()) {
          json::Object item;
          for (auto name : {"src", "mimeType", "sizes", "theme"}) copy_member(item, *object, name);
          kept.emplace_back(std::move(item));
        } else {
          // An entry that is not an object keeps its place in the list, again so that it counts.
          kept.push_back(icon);
        }
      }
      out["icons"] = std::move(kept);
    } else {
      out["icons"] = *icons;
    }
  }
  copy_member(out, tool, "_meta");
  return out;
}

agent_types::Effect tool_effect(bool trusted, const json::Value& annotations) {
  // Without trust the server's own hints are not consulted at all. With it, readOnlyHint true
  // gives read and false gives write, while a missing or non-boolean hint stays unknown.
  if (!trusted) return agent_types::Effect::unknown;
  const auto* object = annotations.if_object();
  const auto* hint = object != nullptr ? object->if_contains("readOnlyHint") : nullptr;
  if (hint == nullptr || !hint->is_bool()) return agent_types::Effect::unknown;
  return hint->as_bool() ? agent_types::Effect::read : agent_types::Effect::write;
}

json::Value object_or_null(const json::Object& tool, std::string_view name) {
  const auto* value = tool.if_contains(name);
  if (value == nullptr || !value->is_object()) return nullptr;
  return *value;
}

// State for one collection across all its pages. The identity and config are the same for every
// tool in it.
struct Ingestion {
  std::string identity;
  ConnectionConfig config;
  bool trusted = false;
  std::vector<CatalogTool> tools;
  std::size_t running = 0;
  std::unordered_set<std::string> names;

  // Cheap checks on type and size come first, and the schema is compiled only once its size and
  // the running total are within bounds.
  Result<void> add(const json::Value& item) {
    const auto* tool = item.if_object();
    if (tool == nullptr) return Error::coded(code::kToolMetadataInvalid);
    const auto* name = tool->if_contains("name");
    if (name == nullptr || !name->is_string() || name->as_string().empty() ||
        name->as_string().size() > kMaxToolNameBytes) {
      return Error::coded(code::kToolMetadataInvalid);
    }
    const auto* description = tool->if_contains("description");
    // A description may be missing or null, and both then count as empty text; any other type is
    // refused.
    if (description != nullptr && !description->is_null() &&
        (!description->is_string() || description->as_string().size() > kMaxDescriptionBytes)) {
      return Error::coded(code::kToolMetadataInvalid);
    }
    if (tools.size() >= kMaxServerTools) return Error::coded(code::kTooLargeOrDuplicate);
    std::string tool_name(name->as_string());
    // The insert is also the duplicate test: a name seen on an earlier page fails here just as one
    // on the same page does.
    if (!names.insert(tool_name).second) return Error::coded(code::kTooLargeOrDuplicate);
    const auto* schema = tool->if_contains("inputSchema");
    if (schema == nullptr || !schema->is_object()) return Error::coded(code::kToolMetadataInvalid);
    const std::string schema_text = json::to_string(*schema);
    if (schema_text.size() > kMaxSchemaBytes) return Error::coded(code::kSchemaTooLarge);
    const std::string description_text =
        description != nullptr && description->is_string() ? std::string(description->as_string()) : std::string();
    // Sizes are in bytes of the serialised schema, name and description: 900, 10 and 90 add 1000
    // to the total.
    running += schema_text.size() + tool_name.size() + description_text.size();
    if (running > kMaxCatalogBytes) return Error::coded(code::kCatalogTooLarge);
    KOVRA_TRY(auto compiled, json_schema::Schema::compile(*schema));

    CatalogTool out;
    json::Array fingerprint_input;
    // The connection's revision goes in first, so a changed revision gives new fingerprints even
    // when the server's text is the same.
    fingerprint_input.emplace_back(config.revision);
    fingerprint_input.emplace_back(defining_members(*tool));
    out.fingerprint = sha256_hex(json::to_string(fingerprint_input));
    out.id = tool_id(identity, config.id, tool_name);
    // The name is moved away here, so the id above has to be computed first.
    out.name = std::move(tool_name);
    out.description = description_text;
    out.connection_id = config.id;
    out.connection_name = config.name;
    out.origin = config.transport.http() != nullptr ? config.transport.http()->endpoint : "local:stdio";
    out.identity = identity;
    out.input_schema = *schema;
    out.annotations = object_or_null(*tool, "annotations");
    out.meta = object_or_null(*tool, "_meta");
    // Reads the annotations set two lines earlier; one that was not an object is null by now and
    // gives an unknown effect.
    out.effect = tool_effect(trusted, out.annotations);
    out.validator = std::make_shared<const json_schema::Schema>(std::move(compiled));
    tools.push_back(std::move(out));
    return ok();
  }
};

}  // namespace

std::string tool_id(const std::string& identity, const std::string& connection_id, const std::string& name) {
  // The parts are hashed as a JSON array, which keeps their borders: "ab" with "c" and "a" with
  // "bc" give different ids. The result has a fixed length of 48 characters, four of prefix and 44
  // of hash.
  json::Array key;
  key.emplace_back(identity);
  key.emplace_back(connection_id);
  key.emplace_back(name);
  return "mcp_" + sha256_hex(json::to_string(key)).substr(0, 44);
}

async::Task<Result<std::vector<CatalogTool>>> collect_tools(std::string identity, ConnectionConfig config,
                                                            std::shared_ptr<Session> session,
                                                            bool trusted_annotations,
                                                            async::CancellationToken token) {
  Ingestion ingestion{std::move(identity), std::move(config), trusted_annotations, {}, 0, {}};
  std::optional<std::string> cursor;
  // Every cursor the server has handed out, to notice one that comes back.
  std::unordered_set<std::string> cursors;
  while (true) {
    std::optional<json::Object> params;
    // The first request carries no params; later ones carry the cursor of the page before.
    if (cursor) {
      params = json::Object{};
      (*params)["cursor"] = *cursor;
    }
    auto asking = session->request("tools/list", std::move(params), kPageTimeout, token);
    auto page = co_await std::move(asking);
    if (page.kind != Response::Kind::result) {
      co_return with_http_status(Error::coded("mcp_list_failed", "tools/list failed"), page.http_status);
    }
    const auto* object = page.result.if_object();
    if (object == nullptr) co_return Error::coded("mcp_list_failed", "tools/list failed");
    // A page without a tools member counts as empty, and its cursor is still followed.
    if (const auto* tools = object->if_contains("tools")) {
      if (!tools->is_array()) co_return Error::coded("mcp_list_failed", "tools/list failed");
      for (const auto& tool : tools->as_array()) KOVRA_CO_TRY_VOID(ingestion.add(tool));
    }
    const auto* next = object->if_contains("nextCursor");
    // A missing or null cursor marks the last page. An empty string does not; it is sent back like
    // any other.
    if (next == nullptr || next->is_null()) break;
    if (!next->is_string()) co_return Error::coded("mcp_list_failed", "tools/list failed");
    std::string text(next->as_string());
    // A repeated cursor would make the loop run in circles, for instance A, B, A; the third page's
    // answer is refused here.
    if (!cursors.insert(text).second) co_return Error::coded(code::kCursorRepeated);
    cursor = std::move(text);
  }
  co_return std::move(ingestion.tools);
}

}  // namespace kovra::tools_mcp
