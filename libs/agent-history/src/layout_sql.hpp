#pragma once
// Statement texts written once with the layout's names as placeholders: {scope}, {entries},
// {runs}, {invocations}, {tool_name}, {outputs}, {output_text}.

#include <string>
#include <string_view>

#include "kovra/agent_history/layout.hpp"

namespace kovra::agent_history::detail {

std::string layout_sql(std::string_view text, IndexLayout layout);

}  // namespace kovra::agent_history::detail
