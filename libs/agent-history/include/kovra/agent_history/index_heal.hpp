#pragma once
// The start's check of a current history index: every table, index, full-text table and trigger
// the index and its reads rely on is made again where the database lacks it (a repair dropped
// it, another build did), and what the index missed meanwhile is filled in, so that a search
// finds every turn again. `initialize` alone would leave a missing trigger's work undone.

#include <string>
#include <vector>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

// One object the check made again: its kind ("TABLE", "VIRTUAL TABLE", "INDEX", "TRIGGER"), its
// name, and whether it was "missing" or stored "changed" (a full-text table whose own tables are
// gone counts as changed).
struct Remade {
  std::string kind;
  std::string name;
  std::string found;
};

// One object or refill that could not be done, with SQLite's message; the rest goes on.
struct Unmade {
  std::string kind;
  std::string name;
  std::string error;
};

struct Healed {
  std::vector<Remade> remade;
  // What was filled in for them, in order: "full_text" (both word indexes built again from the
  // documents), "queue" (scopes and late outputs queued again), "reindex" (every entry indexed
  // anew), "search_cache" (cached hits dropped).
  std::vector<std::string> refilled;
  std::vector<Unmade> unmade;
};

// Checks the index of `layout` in `db` (recorded current) with one read of the schema, and makes
// and refills what it lacks inside the caller's transaction. Fails only when the schema cannot be
// read; a database that lacks nothing is not written.
Result<Healed> heal(sqlite::Database& db, IndexLayout layout);

}  // namespace kovra::agent_history::index
