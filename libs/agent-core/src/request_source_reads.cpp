// Reading the journal for a collection of original requests, and reading it again to tell whether
// the last collection still holds.
#include "request_source_reads.hpp"

#include <algorithm>
#include <utility>

#include "kovra/agent_core/request_sources.hpp"

namespace kovra::agent_core::request_sources {
namespace {

using agent_types::context::Part;

bool holds_free_value(const Message& m) {
  return std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
    return p.get<Part::Call>() != nullptr || p.get<Part::Result>() != nullptr || p.get<Part::Provider>() != nullptr;
  });
}

// Messages of the same compact JSON. Without free JSON values a message's members fix its text,
// so equal members suffice; free values may be equal and still be written otherwise (members in
// another order, a double for an integer), so those messages are compared by their digest.
bool same_message(const Message& a, const Message& b) {
  if (!holds_free_value(a) && !holds_free_value(b)) return a == b;
  return digest(a) == digest(b);
}

bool same_rows(const std::vector<ports::RequestSource>& a, const std::vector<ports::RequestSource>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.sequence == y.sequence && x.run_id == y.run_id && same_message(x.message, y.message);
  });
}

bool within(const std::vector<std::string>& runs, const std::vector<std::string>& read) {
  return std::all_of(runs.begin(), runs.end(),
                     [&](const std::string& run) { return std::find(read.begin(), read.end(), run) != read.end(); });
}

bool same_page(const std::optional<ports::RequestSourcePage>& a, const std::optional<ports::RequestSourcePage>& b) {
  if (!a || !b) return !a && !b;
  return a->next == b->next && same_rows(a->entries, b->entries);
}

// Where the memory keeps the row of `sequence` (its rows run newest first).
std::optional<std::size_t> index_of(const SourceMemory& memory, std::int64_t sequence) {
  const auto& rows = memory.rows;
  const auto it = std::lower_bound(rows.begin(), rows.end(), sequence,
                                   [](const ports::RequestSource& row, std::int64_t s) { return row.sequence > s; });
  if (it == rows.end() || it->sequence != sequence) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

}  // namespace

CollectionInputs CollectionInputs::of(std::string conversation_id, std::string run_id,
                                      std::vector<ports::RequestSource> run_rows,
                                      const budget::ContextBudget& budget) {
  return CollectionInputs{std::move(conversation_id), std::move(run_id), std::move(run_rows), budget.tokenizer,
                          budget.input_budget,        budget.fixed_tokens, budget.output_budget, budget.loadable};
}

bool CollectionInputs::same_as(const CollectionInputs& other) const {
  return conversation_id == other.conversation_id && run_id == other.run_id && tokenizer == other.tokenizer &&
         input_budget == other.input_budget && fixed_tokens == other.fixed_tokens &&
         output_budget == other.output_budget && loadable == other.loadable && same_rows(run_rows, other.run_rows);
}

SourceReader::SourceReader(std::shared_ptr<ports::ContextStore> journal, std::string conversation_id,
                           std::optional<ports::RequestSourceRead> first, std::uint32_t first_page_size,
                           std::shared_ptr<const SourceMemory> memory, std::map<std::string, std::string> known)
    : journal_(std::move(journal)),
      conversation_id_(std::move(conversation_id)),
      memory_(std::move(memory)),
      known_(std::move(known)) {
  if (memory_ != nullptr && memory_->conversation_id != conversation_id_) memory_.reset();
  if (first) keep_ahead(std::nullopt, std::move(*first), first_page_size);
}

// A page of the journal: the revision it was read under, and whether it shows the memory holds. It
// holds when the page was read under the memory's revision, as every page before it, and those of
// its rows the memory covers are the memory's. Until it held, a page read under another revision
// ends it; once it held, it has answered for the rows it covers, and an older page read later
// under another revision only keeps this collection from leaving a memory.
void SourceReader::check_memory(const ports::RequestSourceRead& read) {
  if (!journal_read_) {
    journal_read_ = true;
    revision_ = read.revision;
  } else if (read.revision != revision_) {
    one_revision_ = false;
  }
  if (memory_ == nullptr || memory_checked_) return;
  if (!one_revision_ || !read.revision || *read.revision != memory_->revision || !read.page) {
    memory_.reset();
    return;
  }
  for (const auto& row : read.page->entries) {
    if (row.sequence > memory_->newest() || row.sequence < memory_->rows.back().sequence) continue;
    const auto at = index_of(*memory_, row.sequence);
    if (!at || memory_->rows[*at].run_id != row.run_id) {
      memory_.reset();
      return;
    }
    memory_checked_ = true;
  }
}

// The page after `cursor` from the memory, once it holds and the cursor names one of its rows: the
// journal would answer the same rows. Past its last row the journal answers, unless the journal
// had no older row then either. The states of the page's runs come with it when every one is known.
std::optional<ports::RequestSourceRead> SourceReader::memory_page(std::optional<std::int64_t> cursor,
                                                                  std::uint32_t page_size) const {
  if (!memory_checked_ || memory_ == nullptr || !cursor || *cursor > memory_->newest()) return std::nullopt;
  const auto at = index_of(*memory_, *cursor);
  if (!at) return std::nullopt;
  const auto& rows = memory_->rows;
  const std::size_t from = *at + 1;
  if (from >= rows.size() && memory_->next) return std::nullopt;
  const std::size_t to = std::min(rows.size(), from + page_size);
  ports::RequestSourceRead read;
  read.revision = memory_->revision;
  read.page.emplace();
  read.page->entries.assign(rows.begin() + static_cast<std::ptrdiff_t>(from),
                            rows.begin() + static_cast<std::ptrdiff_t>(to));
  if (!read.page->entries.empty() && (to < rows.size() || memory_->next))
    read.page->next = read.page->entries.back().sequence;
  return read;
}

// The states of a page's runs the memory answers, with whether every one was known.
std::pair<std::map<std::string, std::string>, bool> SourceReader::known_states(
    const std::vector<std::string>& runs) const {
  std::map<std::string, std::string> states;
  bool all = true;
  for (const auto& run : runs) {
    if (auto it = memory_->settled.find(run); it != memory_->settled.end()) {
      states.insert(*it);
    } else if (auto fresh = known_.find(run); fresh != known_.end()) {
      states.insert(*fresh);
    } else {
      all = false;
    }
  }
  return {std::move(states), all};
}

// The read and the pages it read ahead, each under the cursor that asks for it: the one after a
// page is the page's `next`, and a page without one ends what can follow.
void SourceReader::keep_ahead(std::optional<std::int64_t> cursor, ports::RequestSourceRead read,
                              std::uint32_t page_size) {
  ahead_.clear();
  ahead_size_ = page_size;
  auto following = std::move(read.ahead);
  read.ahead.clear();
  std::optional<std::int64_t> next = read.page ? read.page->next : std::nullopt;
  ahead_.push_back({cursor, std::move(read)});
  for (auto& page : following) {
    if (!next) break;
    const auto after = page.page ? page.page->next : std::nullopt;
    page.ahead.clear();
    ahead_.push_back({next, std::move(page)});
    next = after;
  }
}

std::optional<ports::RequestSourceRead> SourceReader::take_ahead(std::optional<std::int64_t> cursor,
                                                                 std::uint32_t page_size) {
  if (ahead_.empty() || ahead_size_ != page_size || ahead_.front().cursor != cursor) {
    ahead_.clear();  // asked otherwise than read ahead: the journal answers anew
    return std::nullopt;
  }
  auto read = std::move(ahead_.front().read);
  ahead_.pop_front();
  return read;
}

std::optional<ports::RequestSourcePage> SourceReader::record_page(std::optional<std::int64_t> cursor,
                                                                  ports::RequestSourceRead read, bool with_states) {
  if (read.page && with_states) with_page_ = StatesRead{ports::runs_of_entries(*read.page), std::move(read.states)};
  auto& recorded = std::get<PageRead>(reads_.emplace_back(std::in_place_type<PageRead>));
  recorded.cursor = cursor;
  recorded.page = read.page;
  next_ = reads_.size();
  return std::move(read.page);
}

async::Task<Result<std::optional<ports::RequestSourcePage>>> SourceReader::page(std::optional<std::int64_t> cursor,
                                                                               std::uint32_t page_size) {
  with_page_.reset();
  if (next_ < reads_.size()) {
    if (const auto* kept = std::get_if<PageRead>(&reads_[next_]); kept != nullptr && kept->cursor == cursor) {
      ++next_;
      co_return kept->page;
    }
    reads_.resize(next_);  // asked otherwise than before: what follows is read anew
  }
  if (auto kept = take_ahead(cursor, page_size)) {
    check_memory(*kept);
    co_return record_page(cursor, std::move(*kept));
  }
  if (auto kept = memory_page(cursor, page_size)) {
    auto [states, all] = known_states(ports::runs_of_entries(*kept->page));
    kept->states = std::move(states);
    co_return record_page(cursor, std::move(*kept), all);
  }
  auto read = co_await journal_->request_sources_with_states(conversation_id_, cursor, page_size);
  if (!read) co_return std::move(read).error();
  keep_ahead(cursor, std::move(*read), page_size);
  auto taken = take_ahead(cursor, page_size);
  check_memory(*taken);
  co_return record_page(cursor, std::move(*taken));
}

async::Task<Result<std::map<std::string, std::string>>> SourceReader::states(std::vector<std::string> runs) {
  if (next_ < reads_.size()) {
    if (const auto* kept = std::get_if<StatesRead>(&reads_[next_]); kept != nullptr && kept->runs == runs) {
      ++next_;
      co_return kept->states;
    }
    reads_.resize(next_);
  }
  // Nothing is written between a collection's reads, so the states read with the page still hold,
  // for the page's runs and for any of them asked on their own before.
  if (with_page_ && runs != with_page_->runs && within(runs, with_page_->runs)) {
    auto& recorded = std::get<StatesRead>(reads_.emplace_back(std::in_place_type<StatesRead>));
    recorded.runs = std::move(runs);
    for (const auto& run : recorded.runs) {
      if (auto known = with_page_->states.find(run); known != with_page_->states.end()) recorded.states.insert(*known);
    }
    next_ = reads_.size();
    co_return recorded.states;
  }
  if (auto kept = std::exchange(with_page_, std::nullopt); kept && kept->runs == runs) {
    // Built in its place rather than moved in as a variant, which g++ 12 at -O2 wrongly warns of.
    reads_.emplace_back(std::in_place_type<StatesRead>, std::move(*kept));
    next_ = reads_.size();
    co_return std::get<StatesRead>(reads_.back()).states;
  }
  auto read = co_await journal_->run_states(conversation_id_, runs);
  if (!read) co_return std::move(read).error();
  auto& recorded = std::get<StatesRead>(reads_.emplace_back(std::in_place_type<StatesRead>));
  recorded.runs = std::move(runs);
  recorded.states = *read;
  next_ = reads_.size();
  co_return std::move(*read);
}

std::shared_ptr<const SourceMemory> SourceReader::memory_after(RowMemos memos) const {
  if (!journal_read_ || !revision_ || !one_revision_) return nullptr;
  auto out = std::make_shared<SourceMemory>();
  out->conversation_id = conversation_id_;
  out->revision = *revision_;
  bool first = true;
  std::optional<std::int64_t> next;
  std::map<std::string, std::string> states;
  for (const auto& read : reads_) {
    if (const auto* answered = std::get_if<StatesRead>(&read)) {
      for (const auto& [run, status] : answered->states) states.insert_or_assign(run, status);
      continue;
    }
    const auto& page = std::get<PageRead>(read);
    // A memory is one run of pages from the newest: anything else leaves none.
    if (!page.page || (first ? page.cursor.has_value() : page.cursor != next)) return nullptr;
    first = false;
    out->rows.insert(out->rows.end(), page.page->entries.begin(), page.page->entries.end());
    next = page.page->next;
  }
  if (first) return nullptr;
  // The rows read end inside the memory that held: its older rows still hold.
  if (memory_checked_ && memory_ != nullptr && next && *next <= memory_->newest()) {
    if (const auto at = index_of(*memory_, *next)) {
      out->rows.insert(out->rows.end(), memory_->rows.begin() + static_cast<std::ptrdiff_t>(*at + 1),
                       memory_->rows.end());
      next = memory_->next;
    }
  }
  if (out->rows.size() > kMaxMemoryRows) {
    out->rows.resize(kMaxMemoryRows);
    next = out->rows.back().sequence;
  }
  out->next = next;
  if (memory_checked_ && memory_ != nullptr) states.insert(memory_->settled.begin(), memory_->settled.end());
  for (const auto& row : out->rows) {
    if (auto it = states.find(row.run_id); it != states.end() && settled_status(it->second)) out->settled.insert(*it);
    if (auto memo = memos.find(row.sequence); memo != memos.end()) out->memos.insert(*memo);
  }
  return out;
}

async::Task<Result<bool>> SourceReader::read_again(const CollectionReads& previous, std::uint32_t page_size) {
  for (const auto& read : previous.reads) {
    if (const auto* before = std::get_if<PageRead>(&read)) {
      KOVRA_CO_TRY(auto answer, co_await page(before->cursor, page_size));
      if (!same_page(answer, before->page)) co_return false;
      continue;
    }
    const auto& before = std::get<StatesRead>(read);
    KOVRA_CO_TRY(auto answer, co_await states(before.runs));
    if (answer != before.states) co_return false;
  }
  co_return true;
}

async::Task<Result<std::shared_ptr<const RequestSources>>> still_exact(std::shared_ptr<const RequestSources> previous,
                                                                      const CollectionInputs& inputs,
                                                                      SourceReader& reader, std::uint32_t page_size) {
  if (!previous || !previous->reads || !previous->reads->inputs.same_as(inputs)) co_return nullptr;
  KOVRA_CO_TRY(const bool same, co_await reader.read_again(*previous->reads, page_size));
  reader.rewind();
  if (!same) co_return nullptr;
  co_return previous;
}

}  // namespace kovra::agent_core::request_sources
