#pragma once
// Indexing of one journal entry within a reconciliation step.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document_batch.hpp"
#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

// Indexes one entry as far as `budget` documents allow, its documents held in `batch` for the
// step to write, and lowers the budget by what it made (to 0 when it stopped short). True when the
// entry is completely indexed once the batch is written.
Result<bool> index_entry(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t sequence,
                         std::string_view run_id, std::string_view payload, const async::CancellationToken& cancel,
                         std::size_t& budget, DocumentBatch& batch);

}  // namespace kovra::agent_history::index
