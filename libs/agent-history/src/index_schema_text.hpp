#pragma once
// The index's whole schema as one text, for the start's check of what a database lacks.

#include <string>

#include "kovra/agent_history/layout.hpp"

namespace kovra::agent_history::index {

// Every statement `initialize` runs on a current index, in its order, with the layout's names:
// the tables, their indexes, the full-text tables, the triggers and the scope backfill.
std::string schema_text(IndexLayout layout);

}  // namespace kovra::agent_history::index
