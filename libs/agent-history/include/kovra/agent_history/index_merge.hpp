#pragma once
// When the full-text indexes merge their segments. Left to themselves both merge a little inside
// every write, so the writes that index a conversation pay for merging it; instead the writes only
// add segments, and the index worker merges them in small separate steps when nothing waits for
// indexing. Should the merges fall far behind, FTS5's crisis merge (16 segments on one level)
// still bounds how many segments a query reads.

#include <cstdint>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

// Pages one merge step writes at most, per full-text index.
inline constexpr int kMergePages = 64;

// Turns off the merging inside writes for both full-text indexes; writes only when a setting
// differs, so a database set up earlier is left alone.
Result<void> defer_merges(sqlite::Database& db);

// One bounded merge step over the full-text index that has work; false when neither had any.
Result<bool> merge_step(sqlite::Database& db, int pages = kMergePages);

}  // namespace kovra::agent_history::index
