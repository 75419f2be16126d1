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

// The SQL condition on a transcript row that may hold one of the person's requests: a user
// message, as written or replayed. The reads of requests find these rows through partial indexes
// of their own (transcript_request_rows, transcript_request_large), so they skip the model's and
// the runtime's rows between them.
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
// others out through the partial index of these rows (transcript_evidence), without reading them.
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
