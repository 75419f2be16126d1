// Deferred loading of application tools: the split of a run's tools into those declared with
// every request and those loaded on demand, the prompt section that lists the on-demand
// applications, the tools earlier searches loaded, and the tool_search tool itself.

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "kovra/agent_core/tool_search.hpp"
#include "kovra/agent_types/tool_loading.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::tool_search {
namespace {

using agent_types::Exposure;

// Applies when the caller gives no limit; a query that names more than eight tools raises it.
constexpr std::uint64_t kDefaultLimit = 8;
constexpr std::uint64_t kMaxLimit = 20;

// A group of directly exposed tools of one application.
struct DirectGroup {
  // Namespace id shared by the tools of the group.
  std::string id;
  std::uint64_t count = 0;
  // Sum of declared_tokens over the group, compared with the token budget in choose.
  std::uint64_t tokens = 0;
  bool chosen = false;
};

bool is_direct(const ToolDefinition& tool) {
  return tool.namespace_ && tool.namespace_->exposure == Exposure::direct;
}

// The text before the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Groups keep the order in which their first tool appears, and that order decides who gets places
// first in choose.
std::vector<DirectGroup> direct_groups(const std::vector<ToolDefinition>& tools) {
  std::vector<DirectGroup> groups;
  for (const auto& tool : tools) {
    if (!is_direct(tool)) continue;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const DirectGroup& g) { return g.id == tool.namespace_->id; });
    if (it == groups.end()) it = groups.insert(groups.end(), DirectGroup{tool.namespace_->id});
    it->count += 1;
    it->tokens += declared_tokens(tool);
  }
  return groups;
}

// Greedy and all or nothing: a group is taken whole or left whole, in order, and one that does not
// fit does not stop later ones. With 10 places and a budget of 1000, groups of 6 tools (500
// tokens), 5 tools (100) and 4 tools (400) end as taken, left, taken, because after the first only
// 4 places remain.
void choose(std::vector<DirectGroup>& groups, std::uint64_t places, std::uint64_t budget) {
  for (auto& group : groups) {
    // Testing both limits before subtracting also keeps the unsigned counters from wrapping below
    // zero.
    if (group.count > places || group.tokens > budget) continue;
    group.chosen = true;
    places -= group.count;
    budget -= group.tokens;
  }
}

bool is_chosen(const std::vector<DirectGroup>& groups, const ToolDefinition& tool) {
  if (!is_direct(tool) || groups.empty()) return false;
  return std::any_of(groups.begin(), groups.end(),
                     [&](const DirectGroup& g) { return g.chosen && g.id == tool.namespace_->id; });
}

json::Object loaded_entry(const ToolDefinition& tool) {
  json::Object entry;
  entry["name"] = tool.id;
  entry["description"] = unicode::trim(first_line(tool.description));
  if (tool.namespace_ && tool.namespace_->tool_name) entry["tool"] = *tool.namespace_->tool_name;
  return entry;
}

}  // namespace

// Estimates the cost of a declaration as its JSON length in UTF-16 units divided by four, rounded
// up: 10 units give (10 + 3) / 4 = 3 tokens. Continuation bytes of UTF-8 are not counted, and a
// four-byte character counts as two units.
std::uint64_t declared_tokens(const ToolDefinition& tool) {
  json::Object declaration;
  declaration["name"] = tool.id;
  declaration["description"] = tool.description;
  declaration["parameters"] = tool.schema;
  const std::string text = json::to_string(declaration);
  std::uint64_t units = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) units += 1;  // one unit per scalar ...
    if (b >= 0xF0) units += 1;           // ... and two for those beyond the basic plane
  }
  return (units + 3) / 4;
}

Error runtime_tool_error(std::string_view name) {
  return Error::coded("runtime_tool_name", std::string(name) + " is a runtime tool and cannot be registered");
}

// Tools without a namespace are always offered; the others are offered only when their whole
// direct group was chosen, and go on demand otherwise. Relative order is kept in both lists.
Result<Split> split(std::vector<ToolDefinition> tools, std::optional<std::uint32_t> context_window) {
  for (const auto& tool : tools) {
    if (tool.id == "tool_search") return runtime_tool_error("tool_search");
  }
  const auto plain = static_cast<std::uint64_t>(
      std::count_if(tools.begin(), tools.end(), [](const ToolDefinition& t) { return !t.namespace_; }));
  // One place is held back for tool_search itself. The comparison comes first because the
  // subtraction is unsigned and would wrap when the plain tools already fill the list.
  const std::uint64_t places = plain <= kMaxDeclaredTools - 1 ? kMaxDeclaredTools - 1 - plain : 0;
  std::uint64_t budget = kDirectTokenBudget;
  // The direct tools may take at most a quarter of a known context window, and never more than the
  // fixed budget.
  if (context_window) budget = std::min<std::uint64_t>(*context_window / 4, kDirectTokenBudget);
  // Grouping has to finish before the loop below, which moves the tools out of the vector.
  auto groups = direct_groups(tools);
  choose(groups, places, budget);

  Split out;
  out.offered.reserve(std::min<std::size_t>(tools.size(), kMaxDeclaredTools + 1));
  out.on_demand.reserve(tools.size() - plain);
  std::unordered_map<std::string, std::size_t> application_at;  // namespace id -> entry
  for (auto& tool : tools) {
    if (!tool.namespace_ || is_chosen(groups, tool)) {
      out.offered.push_back(std::move(tool));
      continue;
    }
    // The stored index is the place the new entry is about to take, so it must be computed before
    // emplace_back. The namespace is read here while the tool is still whole; it is moved away at
    // the end of the loop body.
    auto [at, added] = application_at.try_emplace(tool.namespace_->id, out.applications.size());
    if (added) {
      out.applications.emplace_back(*tool.namespace_, 1);
    } else {
      out.applications[at->second].second += 1;
    }
    out.on_demand.push_back(std::move(tool));
  }
  // The search tool is declared only when there is something for it to find.
  if (!out.on_demand.empty()) out.offered.push_back(definition());
  // Plain tools are never deferred, so they alone can break the limit. Exactly kMaxDeclaredTools
  // plain tools pass, but one on-demand tool beside them adds tool_search and makes the split
  // fail.
  if (out.offered.size() > kMaxDeclaredTools) return Error::coded("too_many_tools", kTooManyTools);
  return out;
}

// Starts with a blank line because the caller appends it to the instructions; with no on-demand
// applications it adds nothing.
std::string Split::section() const {
  if (applications.empty()) return {};
  std::string out =
      "\n\nApplications whose tools are loaded on demand: find and load them with tool_search before calling them.";
  for (const auto& [ns, count] : applications) {
    out += "\n- ";
    out += ns.name;
    // Trimming before first_line matters: a description that opens with an empty line would
    // otherwise yield an empty summary after the colon.
    const auto description = unicode::trim(ns.description);
    if (!description.empty()) {
      out += ": ";
      out += unicode::trim(first_line(description));
    }
    out += " (" + std::to_string(count) + " tools)";
  }
  return out;
}

// Rebuilds the loaded set from the conversation itself, so no separate record is kept. The tools
// come back in the order they were first loaded.
std::vector<ToolDefinition> Split::loaded(const std::vector<agent_types::context::Message>& messages) const {
  using agent_types::context::Part;
  // A result is matched to its call by id, so the ids of the tool_search calls are gathered first
  // and results of other tools are ignored.
  std::set<std::string> calls;
  for (const auto& message : messages) {
    for (const auto& part : message.parts) {
      if (const auto* call = part.get<Part::Call>(); call && call->name == "tool_search") calls.insert(call->id);
    }
  }
  std::vector<ToolDefinition> out;
  std::set<std::string> seen;
  for (const auto& message : messages) {
    for (const auto& part : message.parts) {
      const auto* result = part.get<Part::Result>();
      if (!result || !calls.contains(result->id)) continue;
      for (auto& name : agent_types::tool_loading::loaded(result->value)) {
        // The name is marked as seen before the lookup, so repeated loads give one entry.
        if (!seen.insert(name).second) continue;
        auto it =
            std::find_if(on_demand.begin(), on_demand.end(), [&](const ToolDefinition& t) { return t.id == name; });
        // A name that is no longer among the on-demand tools is dropped silently.
        if (it != on_demand.end()) out.push_back(*it);
      }
    }
  }
  return out;
}

ToolDefinition definition() {
  ToolDefinition d;
  d.id = "tool_search";
  d.version = 1;
  d.description =
      "Search the tools of the applications listed as loaded on demand, and load the matches. Loaded tools can be "
      "called from your next response and stay available for the rest of the conversation. Search by what you need "
      "to do, an application name, or tool names; every tool the query names is loaded. Loading a tool never grants "
      "permission to use it.";
  json::Object query;
  query["type"] = "string";
  query["minLength"] = 1;
  query["maxLength"] = 500;
  json::Object limit;
  // These bounds repeat the clamp in ToolSearch::run (1 to kMaxLimit); change them together.
  limit["type"] = "integer";
  limit["minimum"] = 1;
  limit["maximum"] = 20;
  json::Object properties;
  properties["query"] = std::move(query);
  properties["limit"] = std::move(limit);
  json::Object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::Array{"query"};
  schema["additionalProperties"] = false;
  d.schema = std::move(schema);
  d.effect = agent_types::Effect::read;
  d.timeout_ms = 10000;
  d.independent_read = true;
  return d;
}

// Keeps just the latest catalogue, so runs with an equal tool list share one index. Callers hold a
// shared pointer, which keeps a replaced catalogue alive for as long as they use it.
std::shared_ptr<const Catalogue> catalogue_of(std::vector<ToolDefinition> on_demand) {
  static std::mutex mutex;
  static std::shared_ptr<const Catalogue> last;
  {
    std::lock_guard lock(mutex);
    // Compares the full definitions, so a changed description or schema leads to a new index even
    // when the ids are the same.
    if (last && last->tools == on_demand) return last;
  }
  // Built outside the lock so that indexing does not block other callers. Two callers may build at
  // the same time; each gets a valid catalogue and the later one stays cached.
  auto made = std::make_shared<const Catalogue>(std::move(on_demand));
  std::lock_guard lock(mutex);
  last = made;
  return made;
}

ToolResult ToolSearch::run(const json::Value& arguments) const {
  const auto* args = arguments.if_object();
  const auto* query_member = args ? args->if_contains("query") : nullptr;
  // Arguments that are not an object, or a query that is missing or not a string, become an empty
  // query, which matches nothing and produces the no-match note instead of an error.
  const std::string_view query =
      query_member && query_member->is_string() ? std::string_view(query_member->get_string()) : "";
  std::uint64_t limit = 0;
  if (auto given = json::non_negative(args ? args->if_contains("limit") : nullptr)) {
    limit = *given;
  } else {
    // Without a given limit, a query that names 12 tools gets room for all 12, and one that names
    // 2 still gets 8.
    limit = std::max<std::uint64_t>(named(catalogue_->tools, query).size(), kDefaultLimit);
  }
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxLimit);

  json::Array loaded;
  for (const auto* tool : catalogue_->index.search(query, static_cast<std::size_t>(limit)))
    loaded.push_back(loaded_entry(*tool));
  json::Object data;
  // Must be read before the array is moved into the data.
  const bool any = !loaded.empty();
  data["loaded"] = std::move(loaded);
  data["note"] = any ? kLoadedNote : kNoMatchNote;
  ToolResult result;
  result.outcome = Outcome::succeeded;
  result.data = std::move(data);
  return result;
}

namespace {
// Takes the result by value so that the coroutine frame owns it until the task is awaited.
ports::Task<Result<ToolResult>> ready(ToolResult result) { co_return result; }
}  // namespace

ports::Task<Result<ToolResult>> ToolSearch::execute(agent_types::Invocation invocation, ports::ExecuteContext) {
  // The search takes no lock and waits for nothing: it runs at once, so the task never refers
  // to this object.
  return ready(run(invocation.arguments));
}

Result<std::shared_ptr<ports::Tool>> make_tool(std::vector<ToolDefinition> tools,
                                               std::optional<std::uint32_t> context_window) {
  // Performs the same split as the request does, so equal tools and window give the same on-demand
  // set; a failed split is returned as the error.
  KOVRA_TRY(Split s, split(std::move(tools), context_window));
  return std::shared_ptr<ports::Tool>(std::make_shared<ToolSearch>(std::move(s.on_demand)));
}

}  // namespace kovra::agent_core::tool_search
