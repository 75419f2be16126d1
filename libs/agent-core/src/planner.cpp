// The request planner's steps in their order: budget and pinned costs, the cached or freshly
// paged history with compaction on the way, the final message list, images, skills and the cache.
#include "kovra/agent_core/planner.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/overflow.hpp"
#include "kovra/agent_core/planner_steps.hpp"
#include "kovra/agent_core/planner_system.hpp"
#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_core/source_memory.hpp"
#include "kovra/agent_core/skill_placement.hpp"
#include "kovra/agent_core/tool_search.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::planner {
namespace {

using agent_types::ToolDefinition;
using agent_types::context::JournalRow;
using agent_types::context::Message;
using agent_types::context::Part;
using agent_types::context::Projection;
using agent_types::context::SequencedMessage;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Four fifths of the input budget, rounded down: past it compaction may change the history.
std::uint64_t four_fifths(std::uint64_t input) { return input / 5 * 4 + input % 5 * 4 / 5; }

using request_sources::settled_status;

void note_settled(std::map<std::string, std::string>& settled, const std::map<std::string, std::string>& states) {
  for (const auto& [run, status] : states) {
    if (settled_status(status)) settled.insert_or_assign(run, status);
  }
}

std::string compact(const Message& m) {
  std::string out;
  json::StringSink sink(out);
  m.to_json(sink);
  return out;
}

std::string evidence_hash(const std::optional<Message>& evidence) {
  return sha256_hex(evidence ? compact(*evidence) : std::string("null"));
}

std::uint64_t tokens_of(const budget::ContextBudget& b, const std::optional<Message>& m) {
  return m ? b.message(*m) : 0;
}

// History marks as the journal reports them: a conversation without any transcript row and
// without a checkpoint has none. The marker names the latest checkpoint.
struct Marks {
  std::int64_t latest = 0;
  std::string marker;
};

std::optional<Marks> marks_of(const ports::HistoryMarks& m) {
  if (m.latest_sequence <= 0 && !m.latest_summary) return std::nullopt;
  return Marks{m.latest_sequence,
               m.latest_summary ? "checkpoint:" + std::to_string(*m.latest_summary) : std::string("checkpoint:none")};
}

// Pinned costs (the original requests, their historical forms, lifecycle notes and the envelope
// carried by the first evidence message), the request identity and the pinned JSON. What depends
// on the originals alone was worked out with their collection.
Result<void> pin_sources(budget::ContextBudget& b, std::shared_ptr<const request_sources::RequestSources> sources,
                         std::optional<Message>& first_evidence, const std::optional<Message>& second_evidence,
                         const agent_types::settings::Settings& settings, std::string_view system,
                         const std::vector<ToolDefinition>& declared, const std::vector<ToolDefinition>& deferred) {
  const request_sources::RequestSources& r = *sources;
  b.fixed_tokens = add_counts(b.fixed_tokens, r.pinning.historical_tokens);
  if (first_evidence) {
    first_evidence->parts.insert(first_evidence->parts.end(), r.envelope.parts.begin(), r.envelope.parts.end());
  }
  b.fixed_tokens = sub(b.fixed_tokens, b.evidence_tokens);
  b.evidence_tokens = add_counts(tokens_of(b, first_evidence), tokens_of(b, second_evidence));
  b.fixed_tokens = add_counts(b.fixed_tokens, b.evidence_tokens);
  b.evidence_hash = evidence_hash(first_evidence);

  std::vector<ToolDefinition> tools = declared;
  tools.insert(tools.end(), deferred.begin(), deferred.end());
  KOVRA_TRY(b.identity, usage::identity_of_pairs(settings, system, tools, r.pinning.pairs));
  b.fixed_tokens = add_counts(b.fixed_tokens, r.pinning.entry_tokens);
  b.pinned = r.pinning.texts;
  b.request_sources = std::move(sources);
  return {};
}

// The working lists of the original requests that the history pages extend.
struct Working {
  std::vector<std::int64_t> active;
  std::vector<SequencedMessage> lifecycle;
  std::shared_ptr<const request_sources::RequestSources> sources;  // their historical forms

  bool is_active(std::int64_t s) const { return std::find(active.begin(), active.end(), s) != active.end(); }
};

// The run's compaction adapter, noting whether compaction did anything that writes (a summary
// request, a checkpoint, an event): until it did, what the planner read first still holds, so the
// checkpoint's retention read with the turn's inputs answers for the journal's.
class WriteNotingAdapter final : public compaction::Adapter {
 public:
  explicit WriteNotingAdapter(std::shared_ptr<compaction::Adapter> inner) : inner_(std::move(inner)) {}

  bool wrote() const noexcept { return writes_ > 0; }
  // How many writing operations it passed on so far.
  std::uint64_t writes() const noexcept { return writes_; }
  void knows_retention(std::optional<compaction::CheckpointRetention> retention) { known_ = std::move(retention); }

  async::Task<Result<std::optional<compaction::CheckpointRetention>>> retention() override {
    if (writes_ == 0 && known_) co_return *known_;
    co_return co_await inner_->retention();
  }
  async::Task<Result<compaction::CheckpointBase>> base() override { return inner_->base(); }
  async::Task<Result<compaction::SummaryReply>> summarize(std::string instructions,
                                                          std::vector<Message> messages) override {
    ++writes_;
    return inner_->summarize(std::move(instructions), std::move(messages));
  }
  async::Task<Result<void>> save(compaction::Checkpoint checkpoint) override {
    ++writes_;
    return inner_->save(std::move(checkpoint));
  }
  async::Task<Result<void>> event(std::string kind, json::Object payload) override {
    ++writes_;
    return inner_->event(std::move(kind), std::move(payload));
  }

 private:
  std::shared_ptr<compaction::Adapter> inner_;
  std::uint64_t writes_ = 0;
  std::optional<std::optional<compaction::CheckpointRetention>> known_;
};

// Everything a planning call carries between its steps.
struct Plan {
  std::shared_ptr<ports::ContextStore> journal;
  std::shared_ptr<WriteNotingAdapter> adapter;
  std::string conversation_id;
  std::string run_id;
  agent_types::settings::Settings settings;
  bool strict = false;
  async::CancellationToken cancellation;
  std::shared_ptr<const async::Clock> clock;
  budget::ContextBudget budget;
  Working working;
  std::optional<std::uint64_t> deferral;
  std::map<std::string, agent_types::ToolImage> earlier_images;  // by blob id
  std::map<std::string, agent_types::ToolImage> images;          // resolved by this plan
  PlannedRequest out;
  // Transcript pages the turn's inputs read ahead, the first of them after `history_from`; they
  // stand for the journal's answers until compaction writes.
  std::deque<ports::TranscriptPage> history;
  std::int64_t history_from = 0;
  // The marks read with the history's last page, and the adapter's writes when it was taken:
  // they answer for the journal's as long as nothing was written since.
  std::optional<ports::HistoryMarks> final_marks;
  std::uint64_t final_marks_writes = 0;
  // The run of each projection message while the projection is the transcript as paged
  // (ProjectionCache::runs); gone once anything else may have changed it.
  std::optional<std::vector<std::string>> runs;
  std::map<std::string, std::string> settled;  // ProjectionCache::settled

  bool final_marks_hold() const { return final_marks && adapter->writes() == final_marks_writes; }
};

async::Task<Result<Projection>> recover(Plan& p, Projection projection, bool force) {
  // Below four fifths and unforced, recovery answers the projection as it is.
  if (force || p.strict || p.deferral || p.budget.estimate(projection) > four_fifths(p.budget.input_budget)) {
    p.runs.reset();
  }
  RunContext inputs{p.conversation_id, p.settings, p.strict};
  co_return co_await compact_or_recover(std::move(projection), p.adapter, p.journal, std::move(inputs), p.budget,
                                        p.cancellation, p.deferral, force, p.clock);
}

// The transcript page after `after`: the one read ahead for it, or the journal's.
async::Task<Result<ports::TranscriptPage>> next_page(Plan& p, std::int64_t after) {
  if (p.adapter->wrote()) p.history.clear();
  if (!p.history.empty() && p.history_from == after) {
    auto page = std::move(p.history.front());
    p.history.pop_front();
    p.history_from = page.reaches(p.history_from);
    co_return page;
  }
  p.history.clear();
  std::string conversation = p.conversation_id;
  co_return co_await p.journal->transcript_page(std::move(conversation), after, p.run_id);
}

// Appends one transcript page to the projection, noting the lifecycle of earlier runs' requests
// from the run states read with the page.
Result<void> take_page(Plan& p, ports::TranscriptPage page, Projection& projection, std::int64_t& after) {
  const std::int64_t reached = page.reaches(after);
  const auto& states = page.states;
  note_settled(p.settled, states);
  for (auto& row : page.rows) {
    if (row.sequence <= after) return Error::coded("context_page_stalled", kPageDidNotAdvance);
    agent_types::ToolImage::normalize_caption(row.message);
    if (row.run_id != p.run_id && row.message.role == "user" && !p.working.is_active(row.sequence)) {
      if (auto status = states.find(row.run_id); status != states.end()) {
        if (auto note = Message::run_lifecycle(row.run_id, status->second)) {
          p.working.lifecycle.push_back(SequencedMessage{row.sequence, std::move(*note)});
        }
      }
    }
    after = row.sequence;
    p.out.rows_read += 1;
    // An earlier run's evidence is stale the moment its run ends, and this request carries its
    // own: sending the old copies again made every request grow with every earlier turn.
    if (row.run_id != p.run_id && evidence::is_evidence(row.message)) continue;
    projection.messages.push_back(std::move(row.message));
    projection.sequences.push_back(row.sequence);
    if (p.runs) p.runs->push_back(std::move(row.run_id));
  }
  // Past the rows the journal left out after the last one (other runs' evidence).
  after = std::max(after, reached);
  return {};
}

// Starts from a projection that is the transcript as paged, as paging the same rows would: another
// run's evidence is stale now, and the requests of runs other than this one get their lifecycle
// notes from the states read with the turn's inputs.
Projection adopt(Plan& p, ProjectionCache& entry, const std::map<std::string, std::string>& read) {
  p.settled = std::move(entry.settled);
  note_settled(p.settled, read);
  auto status_of = [&](const std::string& run) -> const std::string* {
    if (auto it = read.find(run); it != read.end()) return &it->second;
    if (auto it = p.settled.find(run); it != p.settled.end()) return &it->second;
    return nullptr;
  };
  Projection out;
  std::vector<std::string> runs;
  auto& from = entry.projection;
  auto& from_runs = *entry.runs;
  for (std::size_t i = 0; i < from.messages.size(); ++i) {
    auto& message = from.messages[i];
    const std::int64_t sequence = from.sequences[i];
    std::string& run = from_runs[i];
    if (!run.empty() && run != p.run_id) {
      if (evidence::is_evidence(message)) continue;
      if (message.role == "user" && !p.working.is_active(sequence)) {
        if (const std::string* status = status_of(run)) {
          if (auto note = Message::run_lifecycle(run, *status)) {
            p.working.lifecycle.push_back(SequencedMessage{sequence, std::move(*note)});
          }
        }
      }
    }
    out.messages.push_back(std::move(message));
    out.sequences.push_back(sequence);
    runs.push_back(std::move(run));
  }
  p.runs = std::move(runs);
  return out;
}

// Pages the transcript after `after`, compacting as soon as the projection passes four fifths of
// the input budget. Answers whether the projection is exactly what the last recovery left. The
// empty page that ends the history is counted without a read when the page before it said it was
// the last.
async::Task<Result<bool>> page_history(Plan& p, Projection& projection, std::int64_t& after,
                                       const std::optional<compaction::CheckpointRetention>& retention) {
  const std::uint64_t input = p.budget.input_budget;
  bool recovered = false;
  bool ended = false;
  while (true) {
    if (p.cancellation.is_cancelled()) co_return coordinator::cancelled();
    if (ended) {
      p.out.pages_read += 1;
      co_return recovered;
    }
    auto page = co_await next_page(p, after);
    if (!page) co_return std::move(page).error();
    p.out.pages_read += 1;
    p.final_marks = std::move(page->marks);
    p.final_marks_writes = p.adapter->writes();
    if (page->rows.empty()) {
      after = page->reaches(after);
      co_return recovered;
    }
    ended = page->last;
    auto taken = take_page(p, std::move(*page), projection, after);
    if (!taken) co_return std::move(taken).error();
    recovered = false;
    projection.prune_images();
    compaction::apply_retention(projection, retention);
    if (p.budget.estimate(projection) > four_fifths(input) && p.budget.cut(projection, input, 0)) {
      auto compacted = co_await recover(p, std::move(projection), false);
      if (!compacted) co_return std::move(compacted).error();
      projection = std::move(*compacted);
      recovered = true;
      // What compaction wrote is read again rather than trusted to the page's word.
      if (p.adapter->wrote()) ended = false;
    }
    if (p.budget.estimate(projection) > add_counts(input, input)) {
      co_return Error::coded("context_tool_group_too_large", kToolGroupTooLarge);
    }
  }
}

// Stored attachments become inline images (checked against their digest) for a model with vision,
// references otherwise. An image read and checked by the run's previous plan is taken as it is.
async::Task<Result<void>> resolve_attachments(Plan& p, std::vector<Message>& messages) {
  for (auto& m : messages) {
    for (auto& part : m.parts) {
      auto* attachment = part.get<Part::ImageAttachment>();
      if (attachment == nullptr) continue;
      if (!p.settings.supports_vision) {
        part = Part::ImageReference{std::move(attachment->mime), std::move(attachment->sha256)};
        continue;
      }
      auto kept = p.earlier_images.find(attachment->blob_id);
      if (kept == p.earlier_images.end() || kept->second.mime != attachment->mime ||
          kept->second.data.sha256_hex() != attachment->sha256) {
        std::string conversation = p.conversation_id;
        std::string blob = attachment->blob_id;
        auto payload = co_await p.journal->tool_output(std::move(conversation), std::move(blob));
        if (!payload) co_return std::move(payload).error();
        SharedText data(std::move(*payload));
        if (data.sha256_hex() != attachment->sha256) {
          co_return Error::coded("image_attachment_integrity", kAttachmentIntegrity);
        }
        agent_types::ToolImage image{attachment->mime, std::move(data)};
        if (auto valid = image.validate(); !valid) co_return std::move(valid).error();
        kept = p.earlier_images.insert_or_assign(attachment->blob_id, std::move(image)).first;
      }
      p.images.insert_or_assign(attachment->blob_id, kept->second);
      part = Part::Image{kept->second.mime, kept->second.data};
    }
  }
  co_return Result<void>();
}

// Places activated skills: resident ones the history does not hold yet are recorded in the tail
// and sent after the history.
async::Task<Result<void>> place(Plan& p, const SkillContext& context) {
  std::vector<ports::SkillReference> refs;
  for (auto& ref : skill_references(p.out.messages))
    refs.push_back({std::move(ref.skill_id), std::move(ref.content_hash)});
  std::vector<ActivatedSkill> all = context.activated;
  // No reference names a revision to look up.
  if (!refs.empty()) {
    std::string run = p.run_id;
    auto revisions = co_await p.journal->skill_revisions(std::move(run), std::move(refs));
    if (!revisions) co_return std::move(revisions).error();
    for (const auto& revision : *revisions) all.push_back(activated_skill(revision));
  }
  for (const auto& skill : place_skills(p.out.messages, all, context.activated)) {
    p.out.transcript_tail.push_back(skill_reference(skill));
    p.out.messages.push_back(skill_block_message(skill));
  }
  co_return Result<void>();
}

// Leaves the slot refilled when nothing was appended meanwhile, or with the deferral alone for a
// conversation without marks; a failed read leaves it empty.
async::Task<void> store_cache(Plan& p, std::int64_t after, ProjectionCacheSlot& cache) {
  std::optional<ports::HistoryMarks> read;
  if (p.final_marks_hold()) read = std::move(p.final_marks);
  if (!read) {
    std::string conversation = p.conversation_id;
    auto answered = co_await p.journal->history_marks(std::move(conversation));
    if (!answered) co_return;
    read = std::move(*answered);
  }
  const auto marks = marks_of(*read);
  if (!marks) {
    if (p.deferral) {
      cache = ProjectionCache{p.deferral, p.conversation_id, p.run_id, p.budget.identity, {}, std::nullopt, {},
                              after, std::string(kRecoveryOnlyMarker), p.budget.request_sources, std::move(p.images)};
    }
    co_return;
  }
  if (marks->latest != after) co_return;
  if (p.adapter->wrote() || p.deferral || (p.runs && p.runs->size() != p.out.projection.messages.size())) {
    p.runs.reset();
  }
  cache = ProjectionCache{p.deferral,         p.conversation_id, p.run_id,      p.budget.identity,
                          p.out.projection,   std::move(p.runs), std::move(p.settled), marks->latest,
                          marks->marker,      p.budget.request_sources, std::move(p.images)};
}

}  // namespace

bool adoptable(const ProjectionCache& entry) {
  return entry.runs && entry.runs->size() == entry.projection.messages.size() &&
         entry.projection.sequences.size() == entry.projection.messages.size();
}

std::vector<std::string> runs_to_state(const ProjectionCache& entry, std::string_view run_id) {
  std::vector<std::string> runs;
  if (!adoptable(entry)) return runs;
  for (std::size_t i = 0; i < entry.projection.messages.size(); ++i) {
    const std::string& run = (*entry.runs)[i];
    if (run.empty() || run == run_id || entry.settled.contains(run)) continue;
    if (entry.projection.messages[i].role == "user") runs.push_back(run);
  }
  return runs;
}

async::Task<Result<PlannedRequest>> build_request(
    std::optional<Message> first_evidence, std::optional<Message> second_evidence,
    std::shared_ptr<ports::ContextStore> journal, std::shared_ptr<compaction::Adapter> adapter,
    std::string conversation_id, std::string run_id, agent_types::settings::Settings settings,
    std::string instructions, std::vector<ToolDefinition> declared_tools, std::vector<ToolDefinition> deferred_tools,
    bool force, bool strict, async::CancellationToken cancellation, ProjectionCacheSlot& cache,
    std::shared_ptr<const async::Clock> clock, std::optional<ports::TurnInputs> inputs,
    std::shared_ptr<const request_sources::SourceMemory> carried) {
  Plan p{journal,  std::make_shared<WriteNotingAdapter>(std::move(adapter)), conversation_id, run_id, settings, strict,
         cancellation, clock, {}, {}, {}, {}, {}, {}, {}, 0, {}, 0, {}, {}};

  // Run inputs and the skill context.
  if (!inputs) {
    inputs.emplace();
    std::string run = run_id;
    auto run_rows = co_await journal->run_requests(std::move(run));
    if (!run_rows) co_return std::move(run_rows).error();
    inputs->run_requests = std::move(*run_rows);
    run = run_id;
    auto active = co_await journal->active_skills(std::move(run));
    if (!active) co_return std::move(active).error();
    inputs->skills = std::move(*active);
    std::string conversation = conversation_id;
    auto summary = co_await journal->latest_summary(std::move(conversation));
    if (!summary) co_return std::move(summary).error();
    inputs->summary = std::move(*summary);
    conversation = conversation_id;
    auto stored = co_await journal->checkpoint(std::move(conversation));
    if (!stored) co_return std::move(stored).error();
    inputs->checkpoint = std::move(*stored);
    conversation = conversation_id;
    auto marks_read = co_await journal->history_marks(std::move(conversation));
    if (!marks_read) co_return std::move(marks_read).error();
    inputs->marks = std::move(*marks_read);
    if (auto wanted = cache ? runs_to_state(*cache, run_id) : std::vector<std::string>(); !wanted.empty()) {
      conversation = conversation_id;
      auto states = co_await journal->run_states(std::move(conversation), std::move(wanted));
      if (!states) co_return std::move(states).error();
      inputs->states = std::move(*states);
    }
  }
  const SkillContext skills = skill_context(inputs->skills);

  // Budget, original requests and pinned costs.
  const std::string full_system = system_text(instructions, skills.text());
  auto made = budget::ContextBudget::make(settings, full_system, declared_tools);
  if (!made) co_return std::move(made).error();
  p.budget = budget::ContextBudget::with_loadable(std::move(*made), deferred_tools);
  p.budget.evidence_tokens = add_counts(tokens_of(p.budget, first_evidence), tokens_of(p.budget, second_evidence));
  p.budget.fixed_tokens = add_counts(p.budget.fixed_tokens, p.budget.evidence_tokens);
  auto previous_sources = cache ? cache->sources : nullptr;
  auto collected = co_await request_sources::collect(std::move(inputs->run_requests), journal, conversation_id, run_id,
                                                     p.budget, std::move(previous_sources), std::move(inputs->sources),
                                                     std::move(carried), inputs->states);
  if (!collected) co_return std::move(collected).error();
  const std::shared_ptr<const request_sources::RequestSources> sources = std::move(*collected);
  auto pinned = pin_sources(p.budget, sources, first_evidence, second_evidence, settings, full_system,
                            declared_tools, deferred_tools);
  if (!pinned) co_return std::move(pinned).error();
  p.working = Working{sources->active_input_sequences, sources->lifecycle, sources};
  auto recent = recent_budget(p.budget.input_budget, p.budget.fixed_tokens);
  if (!recent) co_return std::move(recent).error();
  p.budget.recent_budget = *recent;

  // The summary and the checkpoint's retention.
  const std::optional<SequencedMessage>& summary = inputs->summary;
  std::optional<compaction::CheckpointRetention> retention;
  if (inputs->checkpoint) retention = std::move(inputs->checkpoint->retention);
  p.adapter->knows_retention(retention);
  std::int64_t after = summary ? summary->sequence : 0;
  Projection projection = Projection::from_journal(summary, {});
  p.runs.emplace(projection.messages.size());
  p.history_from = inputs->history.empty() ? after : inputs->history_after;
  p.history.assign(std::make_move_iterator(inputs->history.begin()), std::make_move_iterator(inputs->history.end()));

  // The cache: the deferral it carries, and the projection when the history is unchanged, left by
  // this run's turn before under the same identity; otherwise the entry when it is the transcript
  // as paged, left by another run or by a turn of this one planned under another identity (its
  // originals pinned otherwise once its evidence shrank): paging again from the summary would
  // give the same rows, and reading them cost what the conversation's past costs.
  const auto marks = marks_of(inputs->marks);
  std::optional<ProjectionCache> entry = std::move(cache);
  cache.reset();
  if (entry && entry->conversation_id == conversation_id) p.earlier_images = std::move(entry->images);
  const bool same_history = entry && entry->conversation_id == conversation_id && marks &&
                            entry->marker == marks->marker && marks->latest >= entry->after_sequence;
  if (entry && entry->conversation_id == conversation_id && entry->run_id == run_id &&
      entry->identity == p.budget.identity && (!marks || entry->marker == marks->marker)) {
    p.deferral = entry->deferral;
    if (same_history) {
      projection = std::move(entry->projection);
      p.runs = std::move(entry->runs);
      p.settled = std::move(entry->settled);
      after = entry->after_sequence;
    }
  } else if (same_history && adoptable(*entry)) {
    projection = adopt(p, *entry, inputs->states);
    after = entry->after_sequence;
  }

  // History, compacted on the way and once more at the end unless nothing changed since.
  auto recovered = co_await page_history(p, projection, after, retention);
  if (!recovered) co_return std::move(recovered).error();
  if (!*recovered) {
    auto compacted = co_await recover(p, std::move(projection), force);
    if (!compacted) co_return std::move(compacted).error();
    projection = std::move(*compacted);
  }
  if (p.budget.estimate(projection) > p.budget.input_budget) {
    co_return Error::coded("context_still_too_large", kStillTooLarge);
  }

  // The message list: history, deferred notices, the evidence. A compaction may have moved the
  // summary on.
  std::optional<std::int64_t> boundary;
  if (summary) boundary = summary->sequence;
  if (p.adapter->wrote()) {
    std::string conversation = conversation_id;
    auto latest = co_await journal->latest_summary(std::move(conversation));
    if (!latest) co_return std::move(latest).error();
    boundary = *latest ? std::optional<std::int64_t>((*latest)->sequence) : std::nullopt;
  }
  auto listed = projection.with_lifecycle_tail(p.working.sources->historical, boundary.has_value(),
                                               boundary.value_or(0), first_evidence,
                                               p.working.active, p.working.lifecycle);
  if (!listed) co_return std::move(listed).error();
  p.out.messages = std::move(listed->messages);
  std::size_t tail = listed->tail_count;
  if (second_evidence) {
    p.out.messages.push_back(std::move(*second_evidence));
    tail += 1;
  }
  p.out.transcript_tail.assign(p.out.messages.end() - static_cast<std::ptrdiff_t>(tail), p.out.messages.end());

  // Images, skills and the forms a limited model can take.
  auto resolved = co_await resolve_attachments(p, p.out.messages);
  if (!resolved) co_return std::move(resolved).error();
  limit_transport(p.out.messages, kTransportImageLimit);
  if (!settings.supports_vision) retain_images_as_text(p.out.messages);
  auto placed = co_await place(p, skills);
  if (!placed) co_return std::move(placed).error();
  p.out.system = system_text(instructions, skills.catalog_text);
  if (!settings.supports_tools) project_tool_history_as_text(p.out.messages);
  if (auto fits = agent_types::context::validate_size(p.out.messages); !fits) co_return std::move(fits).error();

  p.out.projection = std::move(projection);
  co_await store_cache(p, after, cache);
  p.out.basis = usage::MeasurementBasis{p.budget.identity, p.out.projection.messages, p.budget.evidence_hash};
  tool_search::Split loadable;
  loadable.on_demand = std::move(deferred_tools);
  p.out.loaded_tools = loadable.loaded(p.out.messages);
  p.out.budget = std::move(p.budget);
  co_return std::move(p.out);
}

}  // namespace kovra::agent_core::planner
