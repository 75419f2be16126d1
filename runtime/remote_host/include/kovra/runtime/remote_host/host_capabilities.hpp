#pragma once
// What this device offers the account as a host: gathered from the desktop app through host calls
// (its status, its MCP servers, each connected provider's models), bounded by the hosting grant,
// and kept within the relay's size limit.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

// One host call to the desktop app: its method and params, answered with the app's `result`.
using HostCall = std::function<async::Task<Result<json::Value>>(std::string method, json::Value params)>;

inline constexpr std::size_t kCapabilitiesLimit = 128000;
// Pages one provider may take while the record is gathered: a desktop app that always has more
// ends the record instead of keeping it waiting for good.
inline constexpr std::size_t kCataloguePageLimit = 1000;
inline constexpr std::size_t kSummaryLength = 160;

inline constexpr std::string_view kCatalogIncomplete = "remote_catalog_incomplete";
inline constexpr std::string_view kCapabilitiesTooLarge = "remote_capabilities_too_large";

// The record, members in the wire's order, without `grant_revision`; `grant` is the stored grant
// (null when there is none).
async::Task<Result<json::Object>> host_capabilities(HostCall call, json::Value grant);

// The record unchanged when its compact text fits, else with every tool description emptied;
// `remote_capabilities_too_large` when even that does not fit.
Result<json::Object> limit_capabilities(json::Object record);

// The MCP servers that offer at least one granted tool, each with only its granted tools.
json::Array granted_applications(const json::Value& servers, const std::set<std::string>& granted);
bool is_granted_tool(const json::Value& tool, const std::set<std::string>& granted);
// {id, name, description} of a granted tool; none for any other.
std::optional<json::Object> granted_tool(const json::Value& tool, const std::set<std::string>& granted);

// The first line with text, trimmed, cut to 160 characters with "…".
std::string tool_summary(std::string_view text);

// One model of a provider's page, with `provider` set in place or added last; a null item becomes
// {"provider": …}. Items of other kinds are no models and are left out.
std::optional<json::Object> catalogue_item(const json::Value& item, std::string_view provider);

// The items of one model page: its `models` array, else its `items` array, else none.
const json::Array* page_items(const json::Value& page);

// One page of a provider's models as the desktop app answered `provider.models`, and its models as
// `catalogue_item` makes them. Both catalogue readers ask through it; they differ in when to stop.
struct ModelPage {
  json::Value page;
  json::Array models;
};
async::Task<Result<ModelPage>> ask_model_page(HostCall call, std::string provider, std::optional<std::string> cursor);

}  // namespace kovra::runtime::remote_host
