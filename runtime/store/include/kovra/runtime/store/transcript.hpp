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
