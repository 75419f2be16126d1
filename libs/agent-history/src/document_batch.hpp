#pragma once
// The documents one reconciliation step writes, held back and inserted by one statement. FTS5
// writes its pending terms out as a new segment of both full-text indexes whenever a statement
// that wrote through the insert trigger ends, so a document inserted on its own costs a segment of
// its own, and merging those tiny segments was most of what indexing cost. Held back, a step's
// documents make one segment. They are written in the order they were made, and before any
// document of the scope is deleted, so every document gets the row id it got when each one was
// inserted at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_history/documents.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::index {

class DocumentBatch {
 public:
  explicit DocumentBatch(std::string_view scope) : scope_(scope) {}

  void add(std::int64_t sequence, std::string_view run_id, engine::Document document);
  // Whether a held document belongs to the entry.
  bool holds(std::int64_t sequence) const;
  // Inserts what is held, in order, and holds nothing after.
  Result<void> write(sqlite::Database& db);

 private:
  static constexpr std::size_t kMostRows = 256;

  Result<void> insert(sqlite::Database& db, std::size_t from, std::size_t to);

  struct Held {
    std::int64_t sequence;
    std::string run_id;
    engine::Document document;
  };

  std::string scope_;
  std::vector<Held> held_;
};

}  // namespace kovra::agent_history::index
