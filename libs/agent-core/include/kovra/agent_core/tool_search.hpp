#pragma once
// Which tools a model request declares and which wait to be loaded on demand: plain tools and the
// applications chosen for direct loading are declared (at most 128 tools with tool_search), the
// other applications are listed in the prompt, and the model loads their tools with tool_search,
// whose earlier results keep them declared for the rest of the conversation. The ranking behind
// tool_search finds the tools a query names and orders the others by a BM25 text score.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::tool_search {

using agent_types::ToolDefinition;
using agent_types::ToolNamespace;

inline constexpr std::size_t kMaxDeclaredTools = 128;
inline constexpr std::uint64_t kDirectTokenBudget = 10000;
inline constexpr std::string_view kTooManyTools =
    "Quá nhiều công cụ cho một request. Chọn ít ứng dụng hơn; không có tool nào bị cắt âm thầm.";
inline constexpr std::string_view kLoadedNote = "Loaded. These tools can be called from your next response.";
inline constexpr std::string_view kNoMatchNote =
    "No matching tools. Search again with other words, or an application or tool name.";

struct Split {
  std::vector<ToolDefinition> offered;    // declared with every request; tool_search last when needed
  std::vector<ToolDefinition> on_demand;  // loaded through tool_search only
  std::vector<std::pair<ToolNamespace, std::uint64_t>> applications;  // with their on-demand counts

  // The prompt section listing the on-demand applications; empty when there are none.
  std::string section() const;
  // The on-demand tools that earlier tool_search results among `messages` loaded, each once.
  std::vector<ToolDefinition> loaded(const std::vector<agent_types::context::Message>& messages) const;
};

Result<Split> split(std::vector<ToolDefinition> tools, std::optional<std::uint32_t> context_window);

ToolDefinition definition();

// "<name> is a runtime tool and cannot be registered"
Error runtime_tool_error(std::string_view name);

// The estimated token cost of declaring one tool: the UTF-16 length of the compact JSON of
// {name, description, parameters}, divided by four and rounded up.
std::uint64_t declared_tokens(const ToolDefinition& tool);

// The tools the query names by identifier (or by their application's own tool name), each once.
std::vector<const ToolDefinition*> named(const std::vector<ToolDefinition>& tools, std::string_view query);

// The words of a catalogue, read once, with where each occurs; the catalogue must outlive it and
// stay unchanged.
class Index {
 public:
  explicit Index(const std::vector<ToolDefinition>& tools);

  // The named tools, then the others ranked by relevance, at most `limit` in all.
  std::vector<const ToolDefinition*> search(std::string_view query, std::size_t limit) const;

 private:
  struct Posting {
    std::uint32_t tool;
    std::uint32_t marks;  // name and application marks, and the count in the description
  };
  const std::vector<ToolDefinition>* tools_;
  std::vector<std::uint64_t> lengths_;  // description words of each tool, repeats counted
  std::uint64_t total_length_ = 0;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
};

// The same through an index of its own, for a catalogue searched once.
std::vector<const ToolDefinition*> search(const std::vector<ToolDefinition>& tools, std::string_view query,
                                          std::size_t limit);

// The search tokens of a text: camel-case words split, NFC, lowercased, cut at every character
// that is neither alphabetic nor numeric, stop words dropped, ASCII words stemmed.
std::vector<std::string> tokens(std::string_view text);

// The on-demand tools of one split with their index.
struct Catalogue {
  explicit Catalogue(std::vector<ToolDefinition> on_demand) : tools(std::move(on_demand)), index(tools) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  std::vector<ToolDefinition> tools;
  Index index;  // over `tools`, declared after them
};

// The catalogue of these tools: the one made last when it holds the same tools (a run's calls of
// tool_search see the same catalogue call after call, so its words are read once), else a new one.
std::shared_ptr<const Catalogue> catalogue_of(std::vector<ToolDefinition> on_demand);

// The tool_search tool over the on-demand tools of one split.
class ToolSearch final : public ports::Tool {
 public:
  explicit ToolSearch(std::vector<ToolDefinition> on_demand) : catalogue_(catalogue_of(std::move(on_demand))) {}

  ToolDefinition definition() const override { return tool_search::definition(); }
  ports::Task<Result<ToolResult>> execute(agent_types::Invocation invocation, ports::ExecuteContext context) override;

  // The result of a call with these arguments; never fails.
  ToolResult run(const json::Value& arguments) const;

 private:
  std::shared_ptr<const Catalogue> catalogue_;
};

// The tool_search object for a run's tools split for its context window, or the split's failure.
Result<std::shared_ptr<ports::Tool>> make_tool(std::vector<ToolDefinition> tools,
                                               std::optional<std::uint32_t> context_window);

}  // namespace kovra::agent_core::tool_search
