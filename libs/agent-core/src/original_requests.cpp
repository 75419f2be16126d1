// Collecting a request's original user requests from the journal, newest first, within a quarter
// of what the fixed parts and the run's own inputs leave of the input budget.
#include <algorithm>
#include <limits>
#include <set>

#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_core/token_counts.hpp"
#include "kovra/base/result.hpp"
#include "request_source_reads.hpp"

namespace kovra::agent_core::request_sources {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

bool is_original(const Message& m) {
  return m.role == "user" && std::none_of(m.parts.begin(), m.parts.end(), [](const auto& p) {
           return p.template get<agent_types::context::Part::Call>() != nullptr;
         });
}

struct Collection {
  Collection(const budget::ContextBudget& b, std::string run)
      : budget(b), run_id(std::move(run)), rule(budget::counting_rule(b.tokenizer)) {}

  const budget::ContextBudget& budget;
  std::string run_id;
  // What is worked out of each original, by sequence: what an earlier collection left while its
  // memory holds, and what this one adds.
  RowMemos book;
  std::uint8_t rule;
  Maps maps;
  std::vector<SequencedMessage> entries;
  std::vector<std::string> digests;  // of the entries, at the same index
  std::vector<std::int64_t> active;
  std::uint64_t active_cost = 0;
  std::uint64_t source_budget = 0;
  std::uint64_t used = 0;
  bool available = true;
  std::set<std::int64_t> seen;
  std::set<std::int64_t> taken;  // sequences of the entries
  std::set<std::string> noted;
  // The envelope's cost by pieces. Its text part is written as JSON; the pieces are cut just
  // before the "sequence" key of each original, where the tokenizer's pre-split always starts a
  // new piece (after the punctuation run that holds the object's opening brace), so their counts
  // add up to the count of the whole text. Four-characters counts add up as UTF-16 units.
  std::uint64_t overhead = 0;
  std::string part_prefix, part_suffix;
  std::vector<std::uint64_t> mid_units;  // of the entries, at the same index
  std::uint64_t mids = 0;
  std::map<std::string, std::vector<std::size_t>> entries_of_run;  // indexes of the entries of each run
  std::size_t last = 0;  // the entry described last: the largest sequence, the later one on a tie
  std::string head_key;
  std::uint64_t head_cached = 0;

  void start() {
    overhead = budget.message(Message{"user", std::nullopt, {}, std::nullopt, std::nullopt});
    std::string marked;
    json::StringSink sink(marked);
    agent_types::context::Part(agent_types::context::Part::Text{"@"}).to_json(sink);
    const std::size_t at = marked.find("\"@\"");
    part_prefix = marked.substr(0, at + 1);
    part_suffix = marked.substr(at + 2);
  }
  static std::string escaped(std::string_view text) {
    std::string out;
    {
      json::Writer w(out);
      w.string(text);
    }
    return out.substr(1, out.size() - 2);
  }
  std::uint64_t units(std::string_view text) const {
    if (budget.tokenizer != nullptr) return budget.tokens(text);
    std::uint64_t n = 0;
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      n += b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xF0 ? 1 : 2;
    }
    return n;
  }
  std::uint64_t tokens(std::uint64_t counted) const {
    return budget.tokenizer != nullptr ? counted : counted / 4 + (counted % 4 != 0 ? 1 : 0);
  }
  // The opening of the text part, the header and the description up to the first "sequence" key.
  std::uint64_t head() {
    std::string key = description_head(run_id, active, maps, available, true);
    if (key == head_key && !head_key.empty()) return head_cached;
    std::string text(kHeader);
    text += '\n';
    text += key;
    text += R"({")";
    head_cached = units(part_prefix + escaped(text));
    head_key = std::move(key);
    return head_cached;
  }
  // One original from its "sequence" key up to the next original's.
  std::uint64_t middle(std::int64_t s, const std::string& entry_digest) const {
    return units(escaped(description_entry(s, entry_digest, active, maps).substr(2) + R"(,{")"));
  }
  // The last original from its "sequence" key to the end of the text part.
  std::uint64_t end(std::int64_t s, const std::string& entry_digest, std::int64_t cursor) const {
    return units(escaped(description_entry(s, entry_digest, active, maps).substr(2) + description_tail(cursor)) +
                 part_suffix);
  }

  // The memo of an original: the book's, or its digest and text worked out now.
  const std::shared_ptr<const RowMemo>& memo(const ports::RequestSource& row) {
    auto& slot = book[row.sequence];
    if (slot == nullptr) slot = memo_of(row.message);
    return slot;
  }

  // The memo of an original read from a page with the historical form for `shown` (its run's
  // status, or "unknown") and what its entry costs under the budget's counting rule; both are
  // worked out once for each status and rule and kept in the book.
  const RowMemo& worked_out(const ports::RequestSource& row, std::string_view shown) {
    auto& slot = book[row.sequence];
    if (slot == nullptr) slot = memo_of(row.message);
    const RowMemo::Form* form = slot->form(shown);
    if (form != nullptr && (rule == 0 || form->units(rule))) return *slot;
    auto grown = std::make_shared<RowMemo>(*slot);
    RowMemo::Form& made = grown->form_for(row.sequence, row.run_id, shown, row.message);
    if (rule != 0) made.entry_units.emplace_back(rule, middle(row.sequence, grown->digest));
    slot = std::move(grown);
    return *slot;
  }
  // What an entry costs from its "sequence" key to the next one's, as the memo keeps it.
  std::uint64_t middle_of(const ports::RequestSource& row, const RowMemo& memo, std::string_view shown) const {
    const RowMemo::Form* form = memo.form(shown);
    if (const auto* units = form == nullptr || rule == 0 ? nullptr : form->units(rule)) return *units;
    return middle(row.sequence, memo.digest);
  }

  void add_entry(std::int64_t s, const Message& m, std::string entry_digest, std::uint64_t units) {
    mid_units.push_back(units);
    mids = add(mids, mid_units.back());
    if (entries.empty() || s >= entries[last].sequence) last = entries.size();
    entries_of_run[run_of(s)].push_back(entries.size());
    entries.push_back(SequencedMessage{s, m});
    digests.push_back(std::move(entry_digest));
    taken.insert(s);
  }
  bool is_active(std::int64_t s) const { return std::find(active.begin(), active.end(), s) != active.end(); }
  std::optional<std::string> status(const std::string& run) const {
    const auto it = maps.status_of.find(run);
    return it == maps.status_of.end() ? std::nullopt : std::optional(it->second);
  }
  std::string run_of(std::int64_t s) const {
    const auto it = maps.run_of.find(s);
    return it == maps.run_of.end() ? std::string() : it->second;
  }

  // Run statuses learnt from a page; the originals whose description changed are counted again.
  void learn(std::map<std::string, std::string> states) {
    for (auto& [run, run_status] : states) {
      auto it = maps.status_of.find(run);
      if (it != maps.status_of.end() && it->second == run_status) continue;
      maps.status_of.insert_or_assign(run, std::move(run_status));
      const auto described = entries_of_run.find(run);
      if (described == entries_of_run.end()) continue;
      for (const std::size_t i : described->second) {
        const std::uint64_t now = middle(entries[i].sequence, digests[i]);
        mids = add(mids - mid_units[i], now);
        mid_units[i] = now;
      }
    }
  }

  // What the envelope would cost with one more original, the cursor just below it. Every original
  // is counted once, when it is taken; only the ends of the description are counted per row.
  // `entry_units` is what the original's entry costs as a middle one.
  std::uint64_t envelope_cost(std::int64_t s, const std::string& entry_digest, std::uint64_t entry_units) {
    std::uint64_t units = add(head(), mids);
    if (entries.empty() || s >= entries[last].sequence) {
      units = add(units, end(s, entry_digest, s));
    } else {
      units = add(units - mid_units[last], entry_units);
      units = add(units, end(entries[last].sequence, digests[last], s));
    }
    return add(overhead, tokens(units));
  }

  // Answers false when the collection is cut at this row.
  bool take(const ports::RequestSource& row) {
    const std::int64_t s = row.sequence;
    if (taken.contains(s)) return true;
    maps.run_of[s] = row.run_id;
    const auto run_status = status(row.run_id);
    const std::string_view shown = run_status ? std::string_view(*run_status) : std::string_view("unknown");
    const RowMemo& memo = worked_out(row, shown);
    const std::uint64_t h = budget.message(memo.form(shown)->historical);
    std::optional<Message> note;
    if (run_status) note = Message::run_lifecycle(row.run_id, *run_status);
    const bool first_note = note && !noted.contains(row.run_id);
    const std::uint64_t l = first_note ? budget.message(*note) : 0;
    const std::uint64_t units = middle_of(row, memo, shown);
    const std::uint64_t e = envelope_cost(s, memo.digest, units);
    if (add(add(add(used, h), l), e) > source_budget) return false;
    add_entry(s, row.message, memo.digest, units);
    used = add(used, add(h, l));
    if (first_note) noted.insert(row.run_id);
    return true;
  }

  Result<RequestSources> finish(std::optional<std::int64_t> cursor) {
    auto description = json::parse(description_text(entries, digests, cursor, available, run_id, active, maps));
    if (!description) return std::move(description).error();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    description->as_object()["projected_input_cost"] = add(used, active_cost);
    RequestSources out;
    std::set<std::string> met;
    std::map<std::int64_t, const std::string*> forms;  // the texts of the historical forms the book had
    for (const auto& entry : entries) {
      if (is_active(entry.sequence)) continue;
      const std::string run = run_of(entry.sequence);
      const auto run_status = status(run);
      if (met.insert(run).second && run_status) {
        if (auto note = Message::run_lifecycle(run, *run_status)) {
          out.lifecycle.push_back(SequencedMessage{entry.sequence, std::move(*note)});
        }
      }
      const std::string_view shown = run_status ? std::string_view(*run_status) : std::string_view("unknown");
      const auto known = book.find(entry.sequence);
      const RowMemo::Form* form = known == book.end() ? nullptr : known->second->form(shown);
      if (form != nullptr) forms.emplace(entry.sequence, &form->text);
      out.historical.push_back(SequencedMessage{
          entry.sequence,
          form != nullptr ? form->historical
                          : Message::historical_request(entry.sequence, run, shown, entry.message)});
    }
    out.envelope = envelope(*description);
    out.description = std::move(*description);
    out.entries = std::move(entries);
    out.active_input_sequences = std::move(active);
    out.pinning = pinning(out, forms);
    // Every plan's evidence carries a copy of the envelope's part, and with it this count.
    (void)budget.message(out.envelope);
    return out;
  }

  // What the entries, their historical forms and the lifecycle notes cost every request they
  // are pinned in, and the texts the budget recognises them by.
  Pinning pinning(const RequestSources& r, const std::map<std::int64_t, const std::string*>& forms) const {
    Pinning out;
    std::map<std::int64_t, const Message*> entry_at;
    std::map<std::int64_t, const Message*> historical_at;
    for (const auto& e : r.entries) entry_at.emplace(e.sequence, &e.message);
    for (const auto& h : r.historical) {
      historical_at.emplace(h.sequence, &h.message);
      const auto entry = entry_at.find(h.sequence);
      if (entry == entry_at.end()) continue;
      const std::uint64_t own = budget.message(*entry->second);
      const std::uint64_t quoted = budget.message(h.message);
      out.historical_tokens = add(out.historical_tokens, quoted > own ? quoted - own : 0);
    }
    for (const auto& note : r.lifecycle)
      out.historical_tokens = add(out.historical_tokens, budget.message(note.message));
    std::map<std::int64_t, std::string> texts;
    json::StringSink pairs(out.pairs);
    out.pairs += '[';
    for (const auto& e : r.entries) {
      out.entry_tokens = add(out.entry_tokens, budget.message(e.message));
      const auto historical = historical_at.find(e.sequence);
      const auto memo = book.find(e.sequence);
      if (const auto form = forms.find(e.sequence); form != forms.end()) {
        texts.emplace(e.sequence, *form->second);
      } else if (historical == historical_at.end() && memo != book.end()) {
        texts.emplace(e.sequence, memo->second->text);
      } else {
        std::string text;
        json::StringSink sink(text);
        (historical != historical_at.end() ? *historical->second : e.message).to_json(sink);
        texts.emplace(e.sequence, std::move(text));
      }
      if (&e != &r.entries.front()) out.pairs += ',';
      out.pairs += '[' + std::to_string(e.sequence) + ',';
      if (memo != book.end()) {
        out.pairs += memo->second->text;
      } else {
        e.message.to_json(pairs);
      }
      out.pairs += ']';
    }
    out.pairs += ']';
    out.texts = std::make_shared<const std::map<std::int64_t, std::string>>(std::move(texts));
    return out;
  }
};

}  // namespace

async::Task<Result<std::shared_ptr<const RequestSources>>> collect(
    std::vector<ports::RequestSource> run_rows, std::shared_ptr<ports::ContextStore> journal,
    std::string conversation_id, std::string run_id, budget::ContextBudget budget,
    std::shared_ptr<const RequestSources> previous, std::optional<ports::RequestSourceRead> first,
    std::shared_ptr<const SourceMemory> memory, std::map<std::string, std::string> known) {
  auto inputs = CollectionInputs::of(conversation_id, run_id, run_rows, budget);
  SourceReader reader(journal, conversation_id, std::move(first), kPageSize, std::move(memory), std::move(known));
  KOVRA_CO_TRY(auto kept, co_await still_exact(std::move(previous), inputs, reader, kPageSize));
  if (kept) co_return kept;

  Collection c(budget, run_id);
  c.start();
  for (const auto& row : run_rows) {
    c.maps.run_of[row.sequence] = row.run_id;
    c.active.push_back(row.sequence);
    const auto& memo = c.memo(row);
    c.add_entry(row.sequence, row.message, memo->digest, c.middle(row.sequence, memo->digest));
    c.active_cost = add(c.active_cost, budget.message(row.message));
  }
  const std::uint64_t spent = add(budget.fixed_tokens, c.active_cost);
  c.source_budget = budget.input_budget > spent ? (budget.input_budget - spent) / 4 : 0;
  auto made = [&](Result<RequestSources> sources) -> Result<std::shared_ptr<const RequestSources>> {
    if (!sources) return std::move(sources).error();
    sources->memory = reader.memory_after(std::move(c.book));
    auto reads = std::move(reader).reads();
    const auto is_page = [](const auto& read) { return std::holds_alternative<PageRead>(read); };
    sources->pages = static_cast<std::size_t>(std::count_if(reads.begin(), reads.end(), is_page));
    sources->reads = std::make_shared<const CollectionReads>(CollectionReads{std::move(inputs), std::move(reads)});
    return std::shared_ptr<const RequestSources>(std::make_shared<RequestSources>(std::move(*sources)));
  };
  std::optional<std::int64_t> cursor;
  bool own_learned = false;
  bool inherited = false;
  while (true) {
    auto page = co_await reader.page(cursor, kPageSize);
    if (!page) co_return std::move(page).error();
    // Once the memory of an earlier collection holds, what it worked out of its rows holds too.
    if (const SourceMemory* held = reader.memory(); held != nullptr && !inherited) {
      inherited = true;
      c.book.insert(held->memos.begin(), held->memos.end());
    }
    // The run's own state, learned before any page's: the first page's read usually holds it.
    if (!own_learned) {
      own_learned = true;
      std::vector<std::string> own = {run_id};
      auto own_status = co_await reader.states(std::move(own));
      if (!own_status) co_return std::move(own_status).error();
      c.learn(std::move(*own_status));
    }
    if (!*page) {
      c.available = false;
      co_return made(c.finish(std::nullopt));
    }
    const ports::RequestSourcePage& rows = **page;
    if (rows.entries.empty() && rows.next) {
      co_return Error::coded(kInvalidRequestSources, "Empty request page cannot advance a cursor");
    }
    std::vector<std::string> runs;
    for (const auto& row : rows.entries) runs.push_back(row.run_id);
    auto states = co_await reader.states(std::move(runs));
    if (!states) co_return std::move(states).error();
    c.learn(std::move(*states));

    std::int64_t bound = cursor.value_or(kMaxSequence);
    for (const auto& row : rows.entries) {
      const std::int64_t s = row.sequence;
      if (!(0 < s && s < bound) || !c.seen.insert(s).second) {
        co_return Error::coded(kInvalidRequestSources, "Request source cursor did not advance");
      }
      bound = s;
      if (!is_original(row.message)) {
        co_return Error::coded(kInvalidRequestSources, "Invalid original request provenance");
      }
      if (c.take(row)) continue;
      if (s == kMaxSequence) co_return Error::coded(kInvalidRequestSources, "Invalid request sequence");
      co_return made(c.finish(s + 1));
    }
    if (!rows.next) co_return made(c.finish(std::nullopt));
    if (*rows.next != bound) co_return Error::coded(kInvalidRequestSources, "Invalid request page cursor");
    cursor = rows.next;
  }
}

}  // namespace kovra::agent_core::request_sources
