#pragma once
// Which journal tables the history index reads. The runtime's own journal is `desktop`; the
// `standalone` names exist so that the index can sit beside a journal of another shape.

#include <string_view>

namespace kovra::agent_history {

enum class IndexLayout { desktop, standalone };

// The table and column names of one layout. Every one is a fixed identifier, never user text.
struct LayoutNames {
  std::string_view name;         // as stored in `history_meta.layout`
  std::string_view scope;        // the scope column of every journal table
  std::string_view entries;      // journal entries
  std::string_view runs;         // runs
  std::string_view invocations;  // tool invocations
  std::string_view tool_name;    // the expression that yields an invocation's tool name
  std::string_view outputs;      // stored tool outputs
  std::string_view output_text;  // the text column of stored outputs
};

const LayoutNames& names(IndexLayout layout) noexcept;

}  // namespace kovra::agent_history
