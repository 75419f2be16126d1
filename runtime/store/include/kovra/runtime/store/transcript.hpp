#pragma once
// The conversation transcript: the entries that rebuild a model's context, appended in sequence
// order and never rewritten except by retention.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Appends one entry (payload as compact JSON, time now) inside whatever transaction is open and
// returns its sequence.
Result<std::int64_t> append_transcript(sqlite::Database& db, std::string_view conversation_id,
                                       std::string_view run_id, std::string_view kind, const json::Value& payload);

// The payload of a person's message: {"role":"user","parts":[{"kind":"text","text":...}, ...]}.
json::Value user_message_payload(std::string_view text, std::string_view note = {});

// The indexes of the transcript that a turn's reads are written for. A row the reads want lies in
// several of them (a request is also a small or a large row, and every row is in the index by
// conversation), and SQLite's planner, which weighs indexes whose conditions a query implies alike
// unless the folder holds statistics, may take the one that holds every run's evidence note. So
// these reads name theirs (INDEXED BY): their plans are the same on a fresh, an upgraded and an
// analysed folder, and a statement whose index went fails to prepare instead of reading the table.
inline constexpr std::string_view kConversationRowsIndex = "transcript_conversation_sequence";
inline constexpr std::string_view kRequestRowsIndex = "transcript_request_rows";
inline constexpr std::string_view kRequestLargeIndex = "transcript_request_large";
inline constexpr std::string_view kSmallRowsIndex = "transcript_small_rows";
inline constexpr std::string_view kLargeRowsIndex = "transcript_large";
inline constexpr std::string_view kEvidenceIndex = "transcript_evidence";

// The SQL condition on a transcript row that may hold one of the person's requests: a user
// message, as written or replayed. The reads of requests find these rows through partial indexes
// of their own (kRequestRowsIndex, kRequestLargeIndex), so they skip the model's and the runtime's
// rows between them.
inline constexpr std::string_view kRequestCondition =
    "kind IN ('message','input_replayed') AND json_extract(payload,'$.role')='user'";

// The SQL conditions that split transcript rows by their payload's size. A turn's reads find the
// small rows, most of a conversation, in indexes that hold their payloads too (covering indexes,
// packed many to a page, where the table's pages hold them between other runs' large notes); the
// large ones (images, long texts) are indexed by position only and read from the table, so no
// large payload is stored twice.
inline constexpr std::string_view kSmallPayload = "length(CAST(payload AS BLOB))<=4096";
inline constexpr std::string_view kLargePayload = "length(CAST(payload AS BLOB))>4096";

// The SQL condition on a transcript row that holds a run's evidence note: a runtime_state message
// whose text opens as the engine's evidence does. A request sends its own run's notes alone, and
// once a conversation is long each note is tens of kilobytes, so the history pages leave the
// others out through the partial index of these rows (kEvidenceIndex), without reading them.
const std::string& run_evidence_condition();

// Whether the conversation's transcript has the entry `sequence`.
Result<bool> transcript_has_sequence(sqlite::Database& db, std::string_view conversation_id, std::int64_t sequence);
// Whether the conversation's transcript has an entry after `sequence`.
Result<bool> transcript_has_after(sqlite::Database& db, std::string_view conversation_id, std::int64_t sequence);

// A transcript entry as its stored text.
struct StoredEntry {
  std::int64_t sequence = 0;
  std::string run_id;
  std::string payload;
};

// The run's first message entry (the request that started it); none
// before one is written.
Result<std::optional<StoredEntry>> first_run_message(sqlite::Database& db, std::string_view run_id);
// Rewrites the payload of the run's entry `sequence`; only a run's own prompt is settled so.
Result<void> replace_run_entry(sqlite::Database& db, std::string_view run_id, std::int64_t sequence,
                               std::string_view payload);

}  // namespace kovra::runtime::store
