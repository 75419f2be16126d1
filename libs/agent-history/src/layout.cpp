// The two layouts' names.

#include "kovra/agent_history/layout.hpp"

#include <utility>

#include "layout_sql.hpp"

namespace kovra::agent_history {
namespace {

// Holds each layout's table and column names and puts them into statement texts in place of the
// placeholders. The first name is also stored in `history_meta`, so changing it makes existing
// databases fail the layout check.
constexpr LayoutNames kDesktop{"desktop", "conversation_id", "transcript", "runs", "tool_invocations", "tool",
                               "tool_outputs", "payload"};
// The tool name is an expression here, not a column, so `{tool_name}` fits only where SQL takes an
// expression.
constexpr LayoutNames kStandalone{"standalone",      "session_id",
                                  "core_entries",    "core_runs",
                                  "core_invocations", "json_extract(payload,'$.tool.id')",
                                  "core_blobs",      "data"};

// The search goes on behind the inserted text, so a replacement is not itself searched. `from`
// must not be empty, as it would match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

const LayoutNames& names(IndexLayout layout) noexcept {
  return layout == IndexLayout::desktop ? kDesktop : kStandalone;
}

namespace detail {

std::string layout_sql(std::string_view text, IndexLayout layout) {
  const auto& n = names(layout);
  std::string sql(text);
  for (auto [from, to] : {std::pair{"{scope}", n.scope}, std::pair{"{entries}", n.entries},
                          std::pair{"{runs}", n.runs}, std::pair{"{invocations}", n.invocations},
                          std::pair{"{tool_name}", n.tool_name}, std::pair{"{outputs}", n.outputs},
                          std::pair{"{output_text}", n.output_text}}) {
    sql = replace_all(std::move(sql), from, to);
  }
  return sql;
}

}  // namespace detail
}  // namespace kovra::agent_history
