#pragma once
// A context store that only serves original requests: from a list (pages newest first, a next
// cursor while older ones remain), or from scripted pages given as they are. Every other read is
// refused. Header-only, so that the collection benchmark can use it too.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"

namespace kovra::agent_core::testing {

// One page of `sources` newest first, older than `cursor`, with a next cursor while older ones
// remain. `order` is the caller's index, sorted once per list so that a page costs its own rows.
inline ports::RequestSourcePage newest_first_page(const std::vector<ports::RequestSource>& sources,
                                                  std::vector<std::size_t>& order, std::optional<std::int64_t> cursor,
                                                  std::uint32_t page_size) {
  if (order.size() != sources.size()) {
    order.resize(sources.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return sources[a].sequence > sources[b].sequence; });
  }
  auto first = order.begin();
  if (cursor) {
    first = std::partition_point(order.begin(), order.end(),
                                 [&](std::size_t i) { return sources[i].sequence >= *cursor; });
  }
  ports::RequestSourcePage page;
  for (auto it = first; it != order.end() && page.entries.size() < page_size; ++it) {
    page.entries.push_back(sources[*it]);
  }
  if (static_cast<std::size_t>(order.end() - first) > page_size) page.next = page.entries.back().sequence;
  return page;
}

class PagedSources final : public ports::ContextStore {
 public:
  std::vector<ports::RequestSource> sources;  // any order
  std::map<std::string, std::string> statuses;
  bool available = true;
  std::vector<ports::RequestSourcePage> scripted;  // when not empty: served one per read, in order
  std::size_t reads = 0;
  // Pages a trip answers beyond the one asked for, as a journal that reads ahead does; the trips.
  std::size_t read_ahead = 0;
  std::size_t trips = 0;
  // The transcript revision each read answers with, as a journal that keeps one does.
  std::optional<std::uint64_t> revision;

  bool skills_enabled() const override { return false; }
  ports::HistorySupport history_support() const override { return {}; }

  ports::Task<Result<std::optional<ports::RequestSourcePage>>> request_sources(std::string,
                                                                               std::optional<std::int64_t> cursor,
                                                                               std::uint32_t page_size) override {
    ++reads;
    if (!available) co_return std::optional<ports::RequestSourcePage>();
    if (!scripted.empty()) {
      if (reads > scripted.size()) co_return std::optional(ports::RequestSourcePage{});
      co_return std::optional(scripted[reads - 1]);
    }
    co_return std::optional(newest_first_page(sources, order_, cursor, page_size));
  }

  ports::Task<Result<ports::RequestSourceRead>> request_sources_with_states(std::string conversation,
                                                                          std::optional<std::int64_t> cursor,
                                                                          std::uint32_t page_size) override {
    ++trips;
    auto read = co_await ports::ContextStore::request_sources_with_states(conversation, cursor, page_size);
    if (!read) co_return read;
    read->revision = revision;
    std::optional<std::int64_t> next = read->page ? read->page->next : std::nullopt;
    while (next && read->ahead.size() < read_ahead) {
      auto following = co_await ports::ContextStore::request_sources_with_states(conversation, next, page_size);
      if (!following) co_return std::move(following).error();
      next = following->page ? following->page->next : std::nullopt;
      following->revision = revision;
      read->ahead.push_back(std::move(*following));
    }
    co_return read;
  }

  ports::Task<Result<std::map<std::string, std::string>>> run_states(std::string,
                                                                     std::vector<std::string> ids) override {
    std::map<std::string, std::string> out;
    for (const auto& id : ids) {
      if (auto it = statuses.find(id); it != statuses.end()) out[id] = it->second;
    }
    co_return out;
  }

  ports::Task<Result<std::string>> skill_context(ports::RunRecord) override { co_return refused(); }
  ports::Task<Result<agent_skills::SkillContext>> active_skills(std::string) override { co_return refused(); }
  ports::Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(std::string,
                                                                std::vector<ports::SkillReference>) override {
    co_return refused();
  }
  ports::Task<Result<json::Value>> run_skill_tool(std::string, std::string, std::string, json::Value,
                                                  ports::SkillBudgetCheck) override {
    co_return refused();
  }
  ports::Task<Result<ports::HistoryMarks>> history_marks(std::string) override { co_return refused(); }
  ports::Task<Result<std::string>> tool_output(std::string, std::string) override { co_return refused(); }
  ports::Task<Result<std::optional<agent_types::context::SequencedMessage>>> latest_summary(std::string) override {
    co_return refused();
  }
  ports::Task<Result<std::vector<agent_types::context::JournalRow>>> transcript_after(std::string,
                                                                                     std::int64_t) override {
    co_return refused();
  }
  ports::Task<Result<std::vector<ports::RequestSource>>> run_requests(std::string) override { co_return refused(); }
  ports::Task<Result<std::optional<compaction::Checkpoint>>> checkpoint(std::string) override {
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
