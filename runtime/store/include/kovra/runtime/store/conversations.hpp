#pragma once
// Whole conversations: their deletion with everything that hangs off them, the bounded pages of
// their transcript and their newest summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kToolStopUnconfirmed = "Chưa xác nhận dừng công cụ của cuộc trò chuyện.";
inline constexpr std::string_view kConversationNotFound = "Không tìm thấy cuộc trò chuyện.";
inline constexpr std::int64_t kTranscriptPageRows = 256;
inline constexpr std::int64_t kTranscriptPageBytes = 2097152;

// The conversation and every conversation its helper agents started (depth first by discovery,
// each once).
Result<std::vector<std::string>> helper_sessions(Store::Locked& store, std::string_view conversation_id);

// Deletes the conversation, its helper conversations and every row of theirs, in one transaction;
// then truncates the write-ahead log. Refused while a run is active or a tool stop is unconfirmed.
Result<void> delete_conversation(Store::Locked& store, std::string_view conversation_id,
                                 const std::optional<std::string>& remote_command_id = std::nullopt);

struct TranscriptEntry {
  std::int64_t sequence = 0;
  std::string run_id;
  std::string kind;
  agent_types::context::Message message;
};

// The entries after `after`, at most 256 rows and 2 MiB of payload (the first row always).
Result<std::vector<TranscriptEntry>> transcript_page(Store::Locked& store, std::string_view conversation_id,
                                                     std::int64_t after);

// A page of the history a request of the run `run_id` is built from: the entries of
// transcript_page without the evidence notes of other runs (run_evidence_condition), which no
// request sends. `through` is the last sequence the page covers, the rows it left out included
// (the transcript's last when no entry it would take follows), and `more` whether one does.
struct HistoryPage {
  std::vector<TranscriptEntry> entries;
  std::int64_t through = 0;
  bool more = false;
};
Result<HistoryPage> history_page(Store::Locked& store, std::string_view conversation_id, std::int64_t after,
                                 std::string_view run_id);
// (boundary, payload) of the summary stored last.
Result<std::optional<std::pair<std::int64_t, std::string>>> latest_summary_row(Store::Locked& store,
                                                                                std::string_view conversation_id);

}  // namespace kovra::runtime::store
