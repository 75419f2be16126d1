#pragma once
// A context store holding one conversation in memory for the request planner: its transcript
// (served in pages after a sequence), the run's own inputs, request sources, run states, summary
// and checkpoint, history marks, stored tool outputs and skills. Counts what it was asked, and can
// be told to fail the n-th history-marks read. Header-only, so that the planner benchmark can use it.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/planner_steps.hpp"
#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/result.hpp"
#include "paged_sources.hpp"

namespace kovra::agent_core::testing {

// {"catalog_text", "activated": [{"id", "revision", "content_hash", "instructions"}]}; null is an
// empty context; any other shape fails as a journal's unreadable record does.
inline Result<agent_skills::SkillContext> read_skills(const json::Value& value) {
  const Error unreadable = Error::coded("invalid_skill_context", "The run's skill context is not readable");
  agent_skills::SkillContext out;
  if (value.is_null()) return out;
  const auto* o = value.if_object();
  if (o == nullptr) return unreadable;
  if (const auto* text = o->if_contains("catalog_text"); text != nullptr && !text->is_null()) {
    if (!text->is_string()) return unreadable;
    out.catalog_text = std::string(text->get_string());
  }
  const auto* activated = o->if_contains("activated");
  if (activated == nullptr || activated->is_null()) return out;
  if (!activated->is_array()) return unreadable;
  for (const auto& item : activated->get_array()) {
    const auto* skill = item.if_object();
    if (skill == nullptr) return unreadable;
    std::vector<std::string> texts;
    for (const char* key : {"id", "revision", "content_hash", "instructions"}) {
      const auto* member = skill->if_contains(key);
      if (member == nullptr || !member->is_string()) return unreadable;
      texts.emplace_back(member->get_string());
    }
    out.activated.push_back({texts[0], texts[1], texts[2], texts[3]});
  }
  return out;
}

class PlannerStore final : public ports::ContextStore {
 public:
  std::vector<agent_types::context::JournalRow> rows;  // ascending sequence
  std::size_t page_rows = 256;
  std::vector<ports::RequestSource> own_inputs;
  std::vector<ports::RequestSource> sources;  // any order; none means the journal keeps none
  std::map<std::string, std::string> statuses;
  std::optional<agent_types::context::SequencedMessage> summary;
  std::optional<compaction::Checkpoint> stored_checkpoint;
  std::optional<std::int64_t> summary_mark;  // the marks' latest summary
  std::map<std::string, std::string> outputs;
  json::Value skills;  // the stored JSON form of the run's skill context; null for none
  std::vector<agent_skills::ActivatedSkill> revisions;
  std::size_t fail_marks_read = 0;  // 1-based; 0 never

  std::size_t marks_reads = 0;
  std::size_t output_reads = 0;
  std::vector<std::int64_t> transcript_reads;  // the sequence of each read
  std::vector<std::vector<std::string>> state_reads;  // the runs each run_states read asked for

  std::int64_t append(std::string run_id, agent_types::context::Message message) {
    const std::int64_t s = rows.empty() ? 1 : rows.back().sequence + 1;
    rows.push_back({std::move(run_id), std::move(message), s});
    return s;
  }

  bool skills_enabled() const override { return true; }
  ports::HistorySupport history_support() const override { return {}; }

  ports::Task<Result<std::vector<agent_types::context::JournalRow>>> transcript_after(std::string,
                                                                                     std::int64_t after) override {
    transcript_reads.push_back(after);
    std::vector<agent_types::context::JournalRow> page;
    for (const auto& row : rows) {
      if (row.sequence > after && page.size() < page_rows) page.push_back(row);
    }
    co_return page;
  }
  ports::Task<Result<ports::HistoryMarks>> history_marks(std::string) override {
    if (++marks_reads == fail_marks_read) {
      co_return Error::coded("unavailable", "marks unavailable");
    }
    co_return ports::HistoryMarks{rows.empty() ? 0 : rows.back().sequence, summary_mark};
  }
  ports::Task<Result<std::vector<ports::RequestSource>>> run_requests(std::string) override { co_return own_inputs; }
  ports::Task<Result<std::optional<ports::RequestSourcePage>>> request_sources(std::string,
                                                                               std::optional<std::int64_t> cursor,
                                                                               std::uint32_t page_size) override {
    if (sources.empty()) co_return std::optional<ports::RequestSourcePage>();
    co_return std::optional(newest_first_page(sources, order_, cursor, page_size));
  }
  ports::Task<Result<std::map<std::string, std::string>>> run_states(std::string,
                                                                     std::vector<std::string> ids) override {
    state_reads.push_back(ids);
    std::map<std::string, std::string> out;
    for (const auto& id : ids) {
      if (auto it = statuses.find(id); it != statuses.end()) out[id] = it->second;
    }
    co_return out;
  }
  ports::Task<Result<std::optional<agent_types::context::SequencedMessage>>> latest_summary(std::string) override {
    co_return summary;
  }
  ports::Task<Result<std::optional<compaction::Checkpoint>>> checkpoint(std::string) override {
    co_return stored_checkpoint;
  }
  ports::Task<Result<std::string>> tool_output(std::string, std::string id) override {
    ++output_reads;
    auto it = outputs.find(id);
    if (it == outputs.end()) co_return Error::coded("not_found", "no such output");
    co_return it->second;
  }
  // Reads the stored form as a journal would, so that an unreadable one fails the read.
  ports::Task<Result<agent_skills::SkillContext>> active_skills(std::string) override {
    co_return read_skills(skills);
  }
  ports::Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(
      std::string, std::vector<ports::SkillReference>) override {
    co_return revisions;
  }

  ports::Task<Result<std::string>> skill_context(ports::RunRecord) override { co_return refused(); }
  ports::Task<Result<json::Value>> run_skill_tool(std::string, std::string, std::string, json::Value,
                                                  ports::SkillBudgetCheck) override {
    co_return refused();
  }
  ports::Task<Result<void>> save_checkpoint(std::string, compaction::Checkpoint) override { co_return refused(); }
  ports::Task<Result<json::Value>> read_history(std::string, json::Value) override { co_return refused(); }
  ports::Task<Result<json::Value>> search_history(std::string, std::string) override { co_return refused(); }
  ports::Task<Result<json::Value>> search_history_page(std::string, json::Value,
                                                       std::optional<std::string>) override {
    co_return refused();
  }

 private:
  std::vector<std::size_t> order_;
  static Error refused() { return Error::coded("unsupported", "not served by this store"); }
};

}  // namespace kovra::agent_core::testing
