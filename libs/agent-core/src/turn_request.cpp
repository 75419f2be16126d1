// Preparation of a run's next model request: tools, explicitly named skills, instructions,
// evidence, the planner, then the journal's side (the transcript tail, the evidence commit and
// `context.stats`).

#include "kovra/agent_core/turn_request.hpp"

#include <algorithm>
#include <set>

#include "kovra/agent_core/kept_projections.hpp"
#include "kovra/agent_core/session_compaction.hpp"
#include "kovra/agent_core/skill_placement.hpp"
#include "kovra/agent_core/tool_search.hpp"
#include "kovra/agent_skills/explicit_requests.hpp"
#include "kovra/agent_skills/records_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::agent_core::engine {

namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// The whole skill catalog, page after page through "skill_list".
async::Task<Result<std::vector<agent_skills::SkillDescriptor>>> skill_catalog(ports::JournalStore& journal,
                                                                            std::string run_id) {
  // Collects all pages before returning, so the caller can match the prompt against the complete
  // catalog. Any failed page fails the whole read.
  std::vector<agent_skills::SkillDescriptor> catalog;
  std::optional<std::string> cursor;
  // Every cursor handed out so far. A repeated one would make the loop run forever, so it ends the
  // read with an error.
  std::set<std::string> seen;
  // Listing is not measured against the skill budget; that check is used for skill_load below.
  const ports::SkillBudgetCheck accept_all = [](std::string_view) { return Result<void>(); };
  for (;;) {
    json::Object arguments;
    arguments.emplace("limit", kCatalogPageSize);
    arguments.emplace("cursor", cursor ? json::Value(*cursor) : json::Value());
    // The call id is derived from the cursor: the first page uses the bare prefix, and later pages
    // differ because cursors may not repeat.
    std::string call_id = std::string(kCatalogCallPrefix) + cursor.value_or("");
    KOVRA_CO_TRY(auto page, co_await journal.run_skill_tool(run_id, std::move(call_id), "skill_list",
                                                            json::Value(std::move(arguments)), accept_all));
    const auto* object = page.if_object();
    const auto* items = object == nullptr ? nullptr : object->if_contains("items");
    if (items == nullptr) co_return Error::coded("json", "missing field `items` at $");
    KOVRA_CO_TRY(auto descriptors, json::read_value<std::vector<agent_skills::SkillDescriptor>>(*items));
    std::move(descriptors.begin(), descriptors.end(), std::back_inserter(catalog));
    // Checked after each page, so an oversized catalog stops the paging early instead of being
    // read to its end.
    if (catalog.size() > kMaxCatalogEntries) co_return Error::coded(kCatalogTooLarge);
    const auto* next = object->if_contains("next_cursor");
    // A missing next_cursor, or one that is not a string such as null, marks the last page.
    if (next == nullptr || !next->is_string()) co_return catalog;
    std::string advanced(next->get_string());
    if (!seen.insert(advanced).second) co_return Error::coded(kCursorNotAdvancing);
    cursor = std::move(advanced);
  }
}

// Whether the run may load skills the prompt names: neither a helper child nor a run that
// delivers agent messages.
async::Task<Result<bool>> may_load_explicitly(ports::JournalStore& journal, const ports::RunRecord& run) {
  // The session's link to a parent is looked up first; a helper is refused without the second
  // journal query.
  KOVRA_CO_TRY(auto link, co_await journal.link_of_child(run.session_id));
  if (link && link->kind == agent_types::agents::AgentKind::helper) co_return false;
  KOVRA_CO_TRY(const bool parent_run, co_await journal.is_parent_run(run.id));
  co_return !parent_run;
}

// Admission, then the skills the prompt names, loaded under the run's admitted budget.
async::Task<Result<void>> load_requested_skills(const Agent& agent, const ports::RunRecord& run,
                                                const Settings& settings, const Grant& grant,
                                                const std::vector<ToolDefinition>& declared) {
  auto& journal = *agent.journal();
  // Admission comes before the early returns, so a run whose prompt names no skill still has its
  // budget check registered.
  KOVRA_CO_TRY_VOID(agent.admit_skills(run, settings, grant, declared));
  // A cheap look at the prompt that spares most of the work below, including paging through the
  // catalog.
  if (!agent_skills::names_skills(run.input.prompt)) co_return ok();
  KOVRA_CO_TRY(const bool allowed, co_await may_load_explicitly(journal, run));
  if (!allowed) co_return ok();
  KOVRA_CO_TRY(auto catalog, co_await skill_catalog(journal, run.id));
  // The budget registered by admit_skills above is fetched again after the awaits; if it is gone,
  // nothing is loaded without a check.
  const auto admission = agent.skill_admissions()->get(run.id);
  if (admission == nullptr) co_return Error::coded(kSkillRequestNotPrepared);
  KOVRA_CO_TRY(auto ids, agent_skills::requested_ids(run.input.prompt, catalog));
  for (auto& id : ids) {
    json::Object arguments;
    arguments.emplace("skill_id", id);
    // The id depends only on the skill, so preparing a later turn of the same run asks with the
    // same call id.
    std::string call_id = std::string(kLoadCallPrefix) + id;
    // Skills load one after another, and the first failure ends the preparation; skills loaded
    // before it are not undone here.
    KOVRA_CO_TRY_VOID(co_await journal.run_skill_tool(run.id, std::move(call_id), "skill_load",
                                                      json::Value(std::move(arguments)), admission->budget));
  }
  co_return ok();
}

// The full and change evidence messages of this turn; the full one carries the run's facts. The
// turn's inputs, read once here, go on to the planner: nothing is written between.
async::Task<Result<evidence::RunEvidence::Next>> take_evidence(const Agent& agent, const ports::RunRecord& run,
                                                              const Settings& settings, const Grant& grant,
                                                              evidence::RunEvidence& run_evidence,
                                                              const ports::TurnInputs& inputs) {
  // The host's live context is asked for each turn; a null answer is passed on as absent, not as a
  // JSON null.
  KOVRA_CO_TRY(auto live, co_await agent.host()->recovery_context(run, settings, grant));
  const auto& summary = inputs.summary;
  auto value =
      evidence::state(inputs.unresolved, live.is_null() ? std::nullopt : std::optional<json::Value>(std::move(live)));
  // Whether a summary exists, and its sequence, go in with the new state; sequence 0 stands in
  // when there is no summary.
  auto next = run_evidence.next(summary.has_value(), summary ? summary->sequence : 0, std::move(value));
  // Facts travel only with a full message, so turns that produce just a change message do not
  // repeat them.
  if (next.full && !run.input.facts.empty()) {
    next.full->parts.push_back(Part(Part::Text{std::string(kFactsHeading) + run.input.facts}));
  }
  co_return next;
}

}  // namespace

// Gives tool results three quarters of the room left after the fixed part, held between 12000 and
// 48000. A budget of 100000 with 60000 fixed leaves 40000 and gives 30000; less than 16000 free
// gives 12000, more than 64000 gives 48000.
std::uint64_t result_limit(std::uint64_t input_budget, std::uint64_t fixed_tokens) {
  // Fixed tokens above the budget count as no free room, since the unsigned subtraction would wrap
  // to a huge number.
  const std::uint64_t free = input_budget > fixed_tokens ? input_budget - fixed_tokens : 0;
  // floor(3d / 4) without a float and without overflowing 3d.
  const std::uint64_t three_quarters = free / 4 * 3 + free % 4 * 3 / 4;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(three_quarters, 12000), 48000);
}

// Both the skill admission and the request build their text here, so the budget check measures the
// same system prompt and grant that the request carries.
Result<std::string> instructions(const Agent& agent, const ports::RunRecord& run, const Grant& grant) {
  KOVRA_TRY(auto grant_json, agent.grant_text(grant));
  return run.input.system + std::string(kGrantHeading) + grant_json;
}

Result<void> Agent::admit_skills(const ports::RunRecord& run, const Settings& settings, const Grant& grant,
                                 const std::vector<ToolDefinition>& declared) const {
  KOVRA_TRY(auto text, engine::instructions(*this, run, grant));
  auto admission = std::make_shared<SkillAdmission>();
  // Everything is captured by value because the check is stored and called after this method has
  // returned.
  admission->budget = [settings, text = std::move(text), declared](std::string_view skill) {
    return planner::check_skill_budget(settings, text, declared, skill);
  };
  // Stored under the run id, where load_requested_skills looks it up.
  skill_admissions_->put(run.id, std::move(admission));
  return ok();
}

// Any step that fails returns its error at once, and the steps build on each other: the tool split
// feeds the skill admission, the inputs feed the evidence, and the evidence feeds the planner. The
// journal record and the evidence commit come last.
async::Task<Result<PreparedRequest>> prepare_request(Agent agent, DispatchServices services, ports::RunRecord run,
                                                     Settings settings, Grant grant,
                                                     async::CancellationToken cancellation, RequestMemory& memory,
                                                     bool compaction_wanted, bool compaction_forced) {
  auto journal = agent.journal();
  KOVRA_CO_TRY(auto catalog, co_await run_tool_catalog(agent, services, run, settings, grant));
  // Fails here, before any skill or evidence work, when the run has too many tools.
  KOVRA_CO_TRY(auto split, tool_search::split(std::move(catalog), settings.context_window));
  // A copy, because the list is needed for admission, for planning and finally for the request.
  auto declared = split.offered;
  KOVRA_CO_TRY_VOID(co_await journal->watch_skills(run.id, cancellation));
  // Access is checked before load_requested_skills, so a refusal ends the preparation before any
  // skill named in the prompt is loaded.
  KOVRA_CO_TRY_VOID(co_await agent.host()->check_skill_access(run, grant, cancellation));
  if (journal->skills_enabled()) {
    KOVRA_CO_TRY_VOID(co_await load_requested_skills(agent, run, settings, grant, declared));
  }
  KOVRA_CO_TRY(auto text, instructions(agent, run, grant));
  // Added after the grant text, so the list of on-demand applications closes the instructions.
  text += split.section();
  // The run's first turn starts from what the conversation's last run left, when it left one. The
  // planner pages the history from the end of the projection it starts from, or from the start:
  // its first pages come with the inputs, and so do the states of the runs a kept projection holds.
  if (!memory.cache) memory.cache = agent.projections()->take(run.session_id);
  // What the conversation's last collection of original requests read answers for all but the
  // newest: one page is read, with the states of the runs whose status may have changed since.
  auto carried = agent.carried_sources()->find(run.session_id);
  ports::TurnReads reads;
  // Without carried sources, the number of pages follows what was noted for this conversation
  // after an earlier plan.
  reads.source_pages = carried ? 1 : agent.source_pages()->pages_for(run.session_id);
  reads.history = true;
  // The history position and run states are taken only from a projection of this same
  // conversation; otherwise the history is read from its start.
  if (memory.cache && memory.cache->conversation_id == run.session_id) {
    reads.history_after = memory.cache->after_sequence;
    reads.states_of = planner::runs_to_state(*memory.cache, run.id);
    reads.settled = memory.cache->settled;
  }
  if (carried) {
    for (auto& unsettled : carried->unsettled_runs()) {
      // A run may be listed by both the projection and the carried sources; the test keeps each id
      // from being requested twice.
      if (std::find(reads.states_of.begin(), reads.states_of.end(), unsettled) == reads.states_of.end()) {
        reads.states_of.push_back(std::move(unsettled));
      }
    }
  }
  // One journal read serves both the evidence and the planner, so reads must be complete before
  // this point.
  KOVRA_CO_TRY(auto inputs, co_await journal->turn_inputs(run.session_id, run.id, std::move(reads)));
  // Only borrows the inputs; they are moved into the planner afterwards, so this order cannot be
  // swapped.
  KOVRA_CO_TRY(auto evidence, co_await take_evidence(agent, run, settings, grant, memory.evidence, inputs));

  auto adapter = std::make_shared<SessionCompaction>(agent, run, settings, cancellation, services.clock);
  // The text, inputs, evidence and carried sources are given away here and must not be used
  // afterwards. The settings and declared tools are passed without a move because the prepared
  // request still needs them.
  KOVRA_CO_TRY(auto planned,
               co_await planner::build_request(std::move(evidence.full), std::move(evidence.change), journal,
                                               std::move(adapter), run.session_id, run.id, settings, std::move(text),
                                               declared, split.on_demand, compaction_wanted, compaction_forced,
                                               cancellation, memory.cache, services.clock, std::move(inputs),
                                               std::move(carried)));
  // Present only when the plan reports its request sources; the page count and the memory are then
  // kept for the conversation's next preparation.
  if (const auto& sources = planned.budget.request_sources) {
    agent.source_pages()->note(run.session_id, sources->pages);
    agent.carried_sources()->keep(sources->memory);
  }
  std::vector<ports::TranscriptEntry> entries;
  for (const auto& message : planned.transcript_tail) entries.push_back({run.session_id, run.id, message});
  json::Object stats;
  // The stats read the budget and projection, so they are taken while the plan is still whole;
  // parts of it are moved out below.
  stats.emplace("stats", planned.budget.stats(planned.projection).to_value());
  stats.emplace("rows_read", planned.rows_read);
  stats.emplace("pages_read", planned.pages_read);
  // The transcript tail and the stats event are handed to the journal in one call.
  KOVRA_CO_TRY(auto pending, co_await journal->record_planned_turn(std::move(entries), run.id, "context.stats",
                                                                   json::Value(std::move(stats))));
  // Commit only after the journal has accepted the turn. If planning or recording fails, the
  // function has already returned and the evidence stays uncommitted.
  memory.evidence.commit();

  PreparedRequest prepared;
  prepared.request.settings = std::move(settings);
  prepared.request.system = std::move(planned.system);
  prepared.request.messages = std::move(planned.messages);
  prepared.request.tools = std::move(declared);
  prepared.request.loaded_tools = std::move(planned.loaded_tools);
  prepared.basis = std::move(planned.basis);
  // Moved only now, because the planner was given this list earlier.
  prepared.deferred_tools = std::move(split.on_demand);
  // Uses the planner's own figures, so a larger fixed part leaves less room for tool results, down
  // to the lower bound.
  prepared.result_limit = result_limit(planned.budget.input_budget, planned.budget.fixed_tokens);
  prepared.pending = std::move(pending);
  co_return prepared;
}

}  // namespace kovra::agent_core::engine
