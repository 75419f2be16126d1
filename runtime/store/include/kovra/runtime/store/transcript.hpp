#pragma once
// The conversation transcript: the entries that rebuild a model's context, appended in sequence
// order and never rewritten except by retention.

#include <cstdint>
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

}  // namespace kovra::runtime::store
