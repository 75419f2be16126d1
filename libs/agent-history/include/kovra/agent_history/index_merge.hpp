#pragma once
// When the full-text indexes merge their segments. Left to themselves both merge a little inside
// every write (automerge), and all sixteen segments of a level at once inside the write that adds
// the sixteenth (crisis merge), so the writes that index a conversation pay for merging it, and a
// write that meets a crisis merge of a large level holds the database for seconds. Instead the
// writes only add segments, and the index worker merges them in steps of its own, bounded in pages,
// each joining sixteen segments of a level: after each indexing step while a backlog lasts, and on
// idle turns until nothing is left to join. The crisis merge stays as a bound on what a query reads
// should the steps fall far behind, at 64 segments on a level. Each index keeps what a write adds in
// memory up to a bound, and writes it out as a segment when the bound is met or the transaction
// commits; the bound is large enough that a whole indexing step makes one segment of each index.
#include <cstdint>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

// Pages one merge step writes at most, per full-text index.
inline constexpr int kMergePages = 256;
// Segments a merge step joins at once (the most FTS5 allows), and the count on one level at which
// a write would merge them itself.
inline constexpr int kMergeSegments = 16;
inline constexpr int kCrisisSegments = 64;
// The memory each full-text index fills before it writes a segment within a transaction (FTS5's
// default is 1 MiB, which a step of trigrams fills several times over).
inline constexpr int kWriteBufferBytes = 8 * 1024 * 1024;

// Takes the merging out of the writes of both full-text indexes and sets their write bound, as
// above; writes only the settings that differ, so a database set up earlier is left alone.
Result<void> defer_merges(sqlite::Database& db);

// One bounded merge step over the full-text index that has work; false when neither had any.
Result<bool> merge_step(sqlite::Database& db, int pages = kMergePages);

}  // namespace kovra::agent_history::index
