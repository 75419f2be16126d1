#pragma once
// Bringing the history index of one scope up to date with its journal, in bounded steps, and the
// status that says how far it has come. Both run on a connection the caller holds exclusively.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history {

// What one reconciliation step may do, so that the database is held only briefly.
inline constexpr std::int64_t kWindowEntries = 128;
inline constexpr std::int64_t kWindowBytes = 2097152;
inline constexpr std::size_t kDocumentBudget = 256;
inline constexpr std::int64_t kQueuedEntries = 128;

// The bounds of one step, and whether to give it up. Most of a step's cost comes after its last
// entry (the inserts that feed the full-text indexes, and the commit that writes their segments),
// so a step that has to make way is not ended early but given up whole: it rolls back, as a
// cancelled one does, and its entries wait for a later step.
struct StepLimits {
  std::int64_t entries = kWindowEntries;
  std::int64_t bytes = kWindowBytes;
  std::size_t documents = kDocumentBudget;
  std::int64_t queued = kQueuedEntries;
  // Asked before each entry, before the documents go in and before the commit; true gives the
  // step up ("history_cancelled"). Empty: the step runs to its bounds.
  std::function<bool()> give_up;
};

namespace engine {

// The index status object of a scope.
json::Object status(std::int64_t indexed_through, std::int64_t journal_through,
                    const std::optional<std::string>& last_error, std::int64_t pending, std::int64_t gaps);

}  // namespace engine

namespace index {

// One bounded step in one transaction: new entries past the scope's cursor first, then entries
// queued again behind it. Returns the status read after the commit. Any failure, cancellation
// included, rolls the whole step back. The connection's settings are the caller's, its level of
// synchronisation among them: a step changes none.
Result<json::Object> reconcile(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                               const async::CancellationToken& cancel, const StepLimits& limits = {});

// The scope's status; writes nothing.
Result<json::Object> status(sqlite::Database& db, IndexLayout layout, std::string_view scope);

}  // namespace index
}  // namespace kovra::agent_history
