// Collecting a request's original user requests from the journal, newest first, within a quarter
// of what the fixed parts and the run's own inputs leave of the input budget.
#include <algorithm>
#include <limits>
#include <set>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/request_sources.hpp"

namespace kovra::agent_core::request_sources {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

Error invalid(std::string_view message) {
  return failure::plain(std::string(kInvalidRequestSources), std::string(message));
}

bool is_original(const Message& m) {
  return m.role == "user" && std::none_of(m.parts.begin(), m.parts.end(), [](const auto& p) {
           return p.template get<agent_types::context::Part::Call>() != nullptr;
         });
}

struct Collection {
  Collection(const budget::ContextBudget& b, std::string run) : budget(b), run_id(std::move(run)) {}

  const budget::ContextBudget& budget;
  std::string run_id;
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

  void add_entry(std::int64_t s, const Message& m, std::string entry_digest) {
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

  // What the envelope would cost with one more original, the cursor just below it. The list is
  // described once per row, so digests are taken once per original.
  std::uint64_t envelope_cost(std::int64_t s, const Message& m, const std::string& entry_digest) {
    entries.push_back(SequencedMessage{s, m});
    digests.push_back(entry_digest);
    std::string text(kHeader);
    text += '\n';
    text += description_text(entries, digests, s, available, run_id, active, maps);
    entries.pop_back();
    digests.pop_back();
    return budget.message(Message::from_text("user", std::move(text)));
  }

  // Answers false when the collection is cut at this row.
  bool take(const ports::RequestSource& row) {
    const std::int64_t s = row.sequence;
    if (taken.contains(s)) return true;
    maps.run_of[s] = row.run_id;
    const auto run_status = status(row.run_id);
    const std::uint64_t h = budget.message(
        Message::historical_request(s, row.run_id, run_status.value_or("unknown"), row.message));
    std::optional<Message> note;
    if (run_status) note = Message::run_lifecycle(row.run_id, *run_status);
    const bool first_note = note && !noted.contains(row.run_id);
    const std::uint64_t l = first_note ? budget.message(*note) : 0;
    std::string entry_digest = digest(row.message);
    const std::uint64_t e = envelope_cost(s, row.message, entry_digest);
    if (add(add(add(used, h), l), e) > source_budget) return false;
    add_entry(s, row.message, std::move(entry_digest));
    used = add(used, add(h, l));
    if (first_note) noted.insert(row.run_id);
    return true;
  }

  Result<RequestSources> finish(std::optional<std::int64_t> cursor) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    auto description = describe(entries, cursor, available, run_id, active, maps);
    if (!description) return std::move(description).error();
    description->as_object()["projected_input_cost"] = add(used, active_cost);
    RequestSources out;
    std::set<std::string> met;
    for (const auto& entry : entries) {
      if (is_active(entry.sequence)) continue;
      const std::string run = run_of(entry.sequence);
      const auto run_status = status(run);
      if (met.insert(run).second && run_status) {
        if (auto note = Message::run_lifecycle(run, *run_status)) {
          out.lifecycle.push_back(SequencedMessage{entry.sequence, std::move(*note)});
        }
      }
      out.historical.push_back(SequencedMessage{
          entry.sequence,
          Message::historical_request(entry.sequence, run, run_status.value_or("unknown"), entry.message)});
    }
    out.envelope = envelope(*description);
    out.description = std::move(*description);
    out.entries = std::move(entries);
    out.active_input_sequences = std::move(active);
    return out;
  }
};

}  // namespace

async::Task<Result<RequestSources>> collect(std::vector<ports::RequestSource> run_rows,
                                            std::shared_ptr<ports::ContextStore> journal,
                                            std::string conversation_id, std::string run_id,
                                            budget::ContextBudget budget) {
  Collection c(budget, run_id);
  for (const auto& row : run_rows) {
    c.maps.run_of[row.sequence] = row.run_id;
    c.add_entry(row.sequence, row.message, digest(row.message));
    c.active.push_back(row.sequence);
    c.active_cost = add(c.active_cost, budget.message(row.message));
  }
  const std::uint64_t spent = add(budget.fixed_tokens, c.active_cost);
  c.source_budget = budget.input_budget > spent ? (budget.input_budget - spent) / 4 : 0;
  std::vector<std::string> own = {run_id};
  auto own_status = co_await journal->run_states(conversation_id, std::move(own));
  if (!own_status) co_return std::move(own_status).error();
  c.maps.status_of = std::move(*own_status);

  std::optional<std::int64_t> cursor;
  while (true) {
    auto page = co_await journal->request_sources(conversation_id, cursor, kPageSize);
    if (!page) co_return std::move(page).error();
    if (!*page) {
      c.available = false;
      co_return c.finish(std::nullopt);
    }
    const ports::RequestSourcePage& rows = **page;
    if (rows.entries.empty() && rows.next) co_return invalid("Empty request page cannot advance a cursor");
    std::vector<std::string> runs;
    for (const auto& row : rows.entries) runs.push_back(row.run_id);
    auto states = co_await journal->run_states(conversation_id, std::move(runs));
    if (!states) co_return std::move(states).error();
    for (auto& [run, status] : *states) c.maps.status_of.insert_or_assign(run, std::move(status));

    std::int64_t bound = cursor.value_or(kMaxSequence);
    for (const auto& row : rows.entries) {
      const std::int64_t s = row.sequence;
      if (!(0 < s && s < bound) || !c.seen.insert(s).second) {
        co_return invalid("Request source cursor did not advance");
      }
      bound = s;
      if (!is_original(row.message)) co_return invalid("Invalid original request provenance");
      if (c.take(row)) continue;
      if (s == kMaxSequence) co_return invalid("Invalid request sequence");
      co_return c.finish(s + 1);
    }
    if (!rows.next) co_return c.finish(std::nullopt);
    if (*rows.next != bound) co_return invalid("Invalid request page cursor");
    cursor = rows.next;
  }
}

}  // namespace kovra::agent_core::request_sources
