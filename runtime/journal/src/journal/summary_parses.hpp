#pragma once
// The newest summary row of the conversations a journal's turns read, as they read it: every turn
// of a compacted conversation reads the checkpoint the row holds, which carries the original
// requests' description of its compaction and so tens of kilobytes of JSON. A summary row never
// changes once written, so what was made of it is kept under the row's key (rowid and id) and
// taken again while the conversation's newest row has that key.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/summaries.hpp"

namespace kovra::runtime::journal {

struct ParsedSummary {
  store::SummaryKey key;
  std::optional<agent_core::compaction::Checkpoint> checkpoint;
  agent_types::context::SequencedMessage entry;  // the message that stands for the row
};

class SummaryParses {
 public:
  // The conversation's newest summary row, parsed by `parse` unless it was already; none before
  // its first. A row that does not parse is answered with its failure and not kept.
  template <class Parse>
  Result<std::shared_ptr<const ParsedSummary>> newest(sqlite::Database& db, std::string_view conversation_id,
                                                      const Parse& parse) {
    KOVRA_TRY(const auto key, store::newest_summary_key(db, conversation_id));
    if (!key) return std::shared_ptr<const ParsedSummary>();
    if (auto known = find(conversation_id, *key)) return known;
    KOVRA_TRY(const auto row, store::newest_summary(db, conversation_id));
    if (!row) return std::shared_ptr<const ParsedSummary>();
    KOVRA_TRY(ParsedSummary made, parse(*row));
    made.key = *key;
    auto kept = std::make_shared<const ParsedSummary>(std::move(made));
    keep(std::string(conversation_id), kept);
    return kept;
  }

 private:
  static constexpr std::size_t kConversations = 8;

  std::shared_ptr<const ParsedSummary> find(std::string_view conversation_id, const store::SummaryKey& key);
  void keep(std::string conversation_id, std::shared_ptr<const ParsedSummary> parsed);

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const ParsedSummary>>> kept_;  // kept longest ago first
};

}  // namespace kovra::runtime::journal
