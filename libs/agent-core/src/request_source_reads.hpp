#pragma once
// The journal reads a collection of original requests is made from. Every plan of a run collects
// the originals again, and between two plans they rarely change: the reads of a collection are
// kept with it, the next collection reads the journal as that one did, and when every answer comes
// back the same (rows compared as their compact JSON) and nothing else it depends on changed, the
// kept collection is still exact. After a difference the collection is made again
// from what was read, without reading it twice.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/agent_core/source_memory.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::request_sources {

struct RequestSources;

// What a collection depends on besides the journal's answers.
struct CollectionInputs {
  std::string conversation_id;
  std::string run_id;
  std::vector<ports::RequestSource> run_rows;
  const tokenizer::Encoding* tokenizer = nullptr;
  std::uint64_t input_budget = 0;
  std::uint64_t fixed_tokens = 0;
  std::uint64_t output_budget = 0;
  std::map<std::string, std::uint64_t> loadable;

  static CollectionInputs of(std::string conversation_id, std::string run_id,
                             std::vector<ports::RequestSource> run_rows, const budget::ContextBudget& budget);
  // Equal inputs, the rows compared as their compact JSON.
  bool same_as(const CollectionInputs& other) const;
};

// One read and its answer: a page of request sources after a cursor, or the states of some runs.
struct PageRead {
  std::optional<std::int64_t> cursor;
  std::optional<ports::RequestSourcePage> page;
};
struct StatesRead {
  std::vector<std::string> runs;
  std::map<std::string, std::string> states;
};
using SourceRead = std::variant<PageRead, StatesRead>;

struct CollectionReads {
  CollectionInputs inputs;
  std::vector<SourceRead> reads;
};

// The reads of one collection, in order, with their answers. Reads asked again after `rewind`
// are answered from what was read, as long as they are asked in the same order. A page is read
// with the states of its entries' runs, which answer the states reads asked after it of those runs.
// Pages the journal read ahead (with a page, or given at the start as the turn's first read of
// `first_page_size` entries) answer the page reads asked next, in their order, as if each were read
// then: nothing is written between a collection's reads.
//
// Given the memory of an earlier collection over the conversation, the reader answers from it
// every page below the memory's newest row once a page the journal read under the memory's
// revision reached that far and agrees with it; the states of those pages' runs come from the
// memory where they can no longer change, and from `known` (the turn's own read of the others).
class SourceReader {
 public:
  SourceReader(std::shared_ptr<ports::ContextStore> journal, std::string conversation_id,
               std::optional<ports::RequestSourceRead> first = std::nullopt,
               std::uint32_t first_page_size = ports::kTurnSourcePage,
               std::shared_ptr<const SourceMemory> memory = nullptr, std::map<std::string, std::string> known = {});

  async::Task<Result<std::optional<ports::RequestSourcePage>>> page(std::optional<std::int64_t> cursor,
                                                                   std::uint32_t page_size);
  async::Task<Result<std::map<std::string, std::string>>> states(std::vector<std::string> runs);

  // Reads what `previous` read, in its order; answers whether every answer came back the same.
  async::Task<Result<bool>> read_again(const CollectionReads& previous, std::uint32_t page_size);
  void rewind() { next_ = 0; }
  // Everything read so far.
  std::vector<SourceRead> reads() && { return std::move(reads_); }
  // The memory, once a page of the journal showed it still holds; none before or after it failed.
  const SourceMemory* memory() const { return memory_checked_ ? memory_.get() : nullptr; }
  // The memory of this collection's reads for the next one: every row read, the given memory's
  // older rows after them while it held, and the memos of `memos`. None when the journal keeps no
  // revision or its pages were read under different ones.
  std::shared_ptr<const SourceMemory> memory_after(RowMemos memos) const;

 private:
  std::shared_ptr<ports::ContextStore> journal_;
  std::string conversation_id_;
  std::vector<SourceRead> reads_;
  std::size_t next_ = 0;  // the read a repeated one takes
  // The states read with the last page, for the states read that follows it.
  std::optional<StatesRead> with_page_;
  // Pages read ahead, each with the cursor it answers, and the page size they were read with.
  struct Ahead {
    std::optional<std::int64_t> cursor;
    ports::RequestSourceRead read;
  };
  std::deque<Ahead> ahead_;
  std::uint32_t ahead_size_ = 0;
  std::shared_ptr<const SourceMemory> memory_;
  bool memory_checked_ = false;
  std::map<std::string, std::string> known_;
  // The revision of the journal's pages, while every page came with the same one.
  std::optional<std::uint64_t> revision_;
  bool one_revision_ = true;
  bool journal_read_ = false;

  void keep_ahead(std::optional<std::int64_t> cursor, ports::RequestSourceRead read, std::uint32_t page_size);
  std::optional<ports::RequestSourceRead> take_ahead(std::optional<std::int64_t> cursor, std::uint32_t page_size);
  // `with_states`: the read's states are those of every run of its page.
  std::optional<ports::RequestSourcePage> record_page(std::optional<std::int64_t> cursor, ports::RequestSourceRead read,
                                                      bool with_states = true);
  void check_memory(const ports::RequestSourceRead& read);
  std::optional<ports::RequestSourceRead> memory_page(std::optional<std::int64_t> cursor,
                                                      std::uint32_t page_size) const;
  std::pair<std::map<std::string, std::string>, bool> known_states(const std::vector<std::string>& runs) const;
};

// The previous collection when it still answers: same inputs and every read the same.
async::Task<Result<std::shared_ptr<const RequestSources>>> still_exact(std::shared_ptr<const RequestSources> previous,
                                                                      const CollectionInputs& inputs,
                                                                      SourceReader& reader, std::uint32_t page_size);

}  // namespace kovra::agent_core::request_sources
