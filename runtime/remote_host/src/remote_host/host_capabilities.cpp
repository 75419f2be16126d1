// The capability record published when hosting is enabled. Gathering fails only where the relay
// would otherwise get a record that lies about this device: the desktop status and the model
// catalogues must be whole, while a desktop app whose MCP list fails simply offers no applications.

#include "kovra/runtime/remote_host/host_capabilities.hpp"

#include <chrono>
#include <utility>

#include "kovra/base/rfc3339.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/rpc/envelope.hpp"

namespace kovra::runtime::remote_host {
namespace {

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

// Connected providers: a credential of true or any string (the empty one too).
bool connected(const json::Value& credential) {
  return credential.is_string() || (credential.is_bool() && credential.as_bool());
}

std::set<std::string> granted_tools(const json::Value& grant) {
  std::set<std::string> out;
  const auto* tools = json::member(grant, "mcp_tools");
  if (tools == nullptr || !tools->is_array()) return out;
  for (const auto& id : tools->get_array()) {
    if (id.is_string()) out.emplace(id.get_string());
  }
  return out;
}

// Every page of one provider; a cursor that cannot lead on, or a catalogue that never ends, makes
// the whole record incomplete.
async::Task<Result<json::Array>> read_provider(HostCall call, std::string provider) {
  json::Array models;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kCataloguePageLimit) co_return Error::coded(kCatalogIncomplete);
    auto asking = ask_model_page(call, provider, cursor);
    auto reply = co_await std::move(asking);
    if (!reply) co_return std::move(reply).error();
    for (auto& model : reply->models) models.emplace_back(std::move(model));
    if (!is_true(json::member(reply->page, "has_more"))) co_return models;
    const auto* next = json::member(reply->page, "next_cursor");
    if (next == nullptr || !next->is_string() || next->get_string().empty()) co_return Error::coded(kCatalogIncomplete);
    std::string text(next->get_string());
    if (!cursors.insert(text).second) co_return Error::coded(kCatalogIncomplete);
    cursor = std::move(text);
  }
}

json::Object observations(const json::Value& status) {
  const auto connected_member = [&status](std::string_view side) {
    const auto* record = json::member(status, side);
    return record != nullptr && is_true(json::member(*record, "connected"));
  };
  json::Object out;
  out["browser"] = connected_member("browser");
  out["computer"] = connected_member("native");
  out["observed_at"] = time_text::utc_millis(std::chrono::system_clock::now());
  return out;
}

json::Object fixed_limits() {
  json::Object limits;
  limits["max_files"] = 20;
  limits["max_file_bytes"] = 10485760;
  limits["max_batch_bytes"] = 52428800;
  return limits;
}

std::size_t compact_size(const json::Object& record) { return json::to_string(json::Value(record)).size(); }

}  // namespace

async::Task<Result<ModelPage>> ask_model_page(HostCall call, std::string provider, std::optional<std::string> cursor) {
  json::Object params;
  params["provider"] = provider;
  if (cursor) params["cursor"] = std::move(*cursor);
  auto asking = call("provider.models", json::Value(std::move(params)));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::move(reply).error();
  ModelPage page{std::move(*reply), {}};
  if (const auto* items = page_items(page.page)) {
    for (const auto& item : *items) {
      if (auto entry = catalogue_item(item, provider)) page.models.emplace_back(std::move(*entry));
    }
  }
  co_return page;
}

const json::Array* page_items(const json::Value& page) {
  if (const auto* models = json::member(page, "models"); models != nullptr && models->is_array()) {
    return &models->get_array();
  }
  if (const auto* items = json::member(page, "items"); items != nullptr && items->is_array()) {
    return &items->get_array();
  }
  return nullptr;
}

std::optional<json::Object> catalogue_item(const json::Value& item, std::string_view provider) {
  json::Object out;
  if (item.is_object()) {
    out = item.get_object();
  } else if (!item.is_null()) {
    return std::nullopt;
  }
  out["provider"] = provider;
  return out;
}

std::string tool_summary(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    const std::string_view trimmed = unicode::trim(line);
    if (!trimmed.empty()) {
      if (unicode::count_scalars(trimmed) <= kSummaryLength) return std::string(trimmed);
      std::string out(trimmed.substr(0, unicode::prefix_bytes(trimmed, kSummaryLength)));
      out += "\u2026";
      return out;
    }
    start = end + 1;
  }
  return {};
}

bool is_granted_tool(const json::Value& tool, const std::set<std::string>& granted) {
  const auto* id = json::member(tool, "id");
  return id != nullptr && id->is_string() && granted.contains(std::string(id->get_string()));
}

std::optional<json::Object> granted_tool(const json::Value& tool, const std::set<std::string>& granted) {
  if (!is_granted_tool(tool, granted)) return std::nullopt;
  const auto& object = tool.get_object();
  json::Object entry;
  entry["id"] = json::member_or_null(object, "id");
  entry["name"] = json::member_or_null(object, "name");
  const auto* description = object.if_contains("description");
  entry["description"] =
      tool_summary(description != nullptr && description->is_string() ? std::string_view(description->get_string())
                                                                       : std::string_view());
  return entry;
}

json::Array granted_applications(const json::Value& servers, const std::set<std::string>& granted) {
  json::Array out;
  if (!servers.is_array()) return out;
  for (const auto& server : servers.get_array()) {
    if (!server.is_object()) continue;
    json::Object entry = server.get_object();
    json::Array tools;
    if (const auto* listed = entry.if_contains("tools"); listed != nullptr && listed->is_array()) {
      for (const auto& tool : listed->get_array()) {
        if (auto kept = granted_tool(tool, granted)) tools.emplace_back(std::move(*kept));
      }
    }
    if (tools.empty()) continue;
    entry["tools"] = std::move(tools);
    out.emplace_back(std::move(entry));
  }
  return out;
}

Result<json::Object> limit_capabilities(json::Object record) {
  if (compact_size(record) <= kCapabilitiesLimit) return record;
  if (auto* applications = record.if_contains("applications"); applications != nullptr && applications->is_array()) {
    for (auto& application : applications->get_array()) {
      auto* tools = application.is_object() ? application.get_object().if_contains("tools") : nullptr;
      if (tools == nullptr || !tools->is_array()) continue;
      for (auto& tool : tools->get_array()) {
        if (tool.is_object()) tool.get_object()["description"] = "";
      }
    }
  }
  if (compact_size(record) <= kCapabilitiesLimit) return record;
  return rpc::service_error(kCapabilitiesTooLarge);
}

async::Task<Result<json::Object>> host_capabilities(HostCall call, json::Value grant) {
  auto asking_status = call("bootstrap", json::Value(json::Object{}));
  auto status = co_await std::move(asking_status);
  if (!status) co_return std::move(status).error();
  auto asking_servers = call("mcp.list", json::Value(json::Object{}));
  auto servers = co_await std::move(asking_servers);
  const json::Value server_list = servers ? std::move(*servers) : json::Value(json::Array{});

  json::Array models;
  if (const auto* credentials = json::member(*status, "credentials");
      credentials != nullptr && credentials->is_object()) {
    for (const auto& [name, credential] : credentials->get_object()) {
      if (!connected(credential)) continue;
      auto reading = read_provider(call, std::string(name));
      auto read = co_await std::move(reading);
      if (!read) co_return std::move(read).error();
      for (auto& model : *read) models.emplace_back(std::move(model));
    }
  }

  json::Object record;
  record["version"] = 1;
  record["submission_ingress"] = 1;
  record["grant"] = grant;
  record["models"] = std::move(models);
  record["agents"] = json::Array{};
  record["application_agent"] = nullptr;
  record["applications"] = granted_applications(server_list, granted_tools(grant));
  record["observations"] = observations(*status);
  const auto* settings = json::member(*status, "settings");
  record["settings"] = settings != nullptr ? *settings : json::Value(nullptr);
  record["limits"] = fixed_limits();
  co_return limit_capabilities(std::move(record));
}

}  // namespace kovra::runtime::remote_host
