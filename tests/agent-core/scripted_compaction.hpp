/*
 * Takes the place of storage and the summary model while a test runs compaction. The test fills
 * the retention, the first base and the replies, lets the compaction run, then reads the saved
 * checkpoints and the events. Saving feeds back into the next base, so several compactions in a
 * row continue from one another. One mutex covers the coroutines that touch the logs and the reply
 * counter; the retention and the reading helpers do not take it, so set up before the run and read
 * after it.
 */
#pragma once
// A compaction adapter driven by the test: a fixed retention, a base that follows the checkpoints
// saved through it, scripted summary replies, and logs of every event and saved checkpoint.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_core/compaction_adapter.hpp"
#include "kovra/agent_types/context.hpp"

namespace kovra::agent_core::testing {

class ScriptedCompaction final : public compaction::Adapter {
 public:
  std::optional<compaction::CheckpointRetention> stored_retention;
  compaction::CheckpointBase first_base;
  std::vector<Result<compaction::SummaryReply>> replies;  // taken in order
  std::vector<std::pair<std::string, json::Object>> events;
  std::vector<compaction::Checkpoint> saved;
  std::size_t summarize_calls = 0;

  async::Task<Result<std::optional<compaction::CheckpointRetention>>> retention() override {
    co_return stored_retention;
  }
  async::Task<Result<compaction::CheckpointBase>> base() override {
    // The guards in this class are held only where nothing is awaited. A co_await under one could
    // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mutex_);
    if (saved.empty()) co_return first_base;
    compaction::CheckpointBase next;
    next.previous_id = saved.back().id;
    next.evidence = json::Array{};
    // Ranges join without gap or overlap: after a checkpoint through sequence 12 the next base
    // starts at 13.
    next.from_sequence = saved.back().through_sequence + 1;
    co_return next;
  }
  async::Task<Result<compaction::SummaryReply>> summarize(std::string,
                                                          std::vector<agent_types::context::Message>) override {
    std::lock_guard lock(mutex_);
    // The counter rises before the check and also picks the reply. With two replies, calls one and
    // two take entries 0 and 1, and a third fails with "script" but is still counted.
    ++summarize_calls;
    if (summarize_calls > replies.size()) co_return Error::coded("script", "no reply scripted");
    co_return replies[summarize_calls - 1];
  }
  async::Task<Result<void>> save(compaction::Checkpoint checkpoint) override {
    std::lock_guard lock(mutex_);
    saved.push_back(std::move(checkpoint));
    co_return Result<void>();
  }
  async::Task<Result<void>> event(std::string kind, json::Object payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::move(kind), std::move(payload));
    co_return Result<void>();
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // Searches from the newest event back and returns null when the kind was never logged. The
  // pointer leads into events, so a further event may invalidate it.
  const json::Object* last(std::string_view kind) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == kind) return &it->second;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
};

inline Result<compaction::SummaryReply> summary_reply(std::string text) {
  compaction::SummaryReply r;
  r.message = agent_types::context::Message::from_text("assistant", std::move(text));
  r.usage = json::Object{{"input", 10}};
  return r;
}

inline const std::string kShortSummary =
    R"({"goal":"Ship","constraints_and_decisions":[],"completed":["a"],"in_progress_and_blocked":[],)"
    R"("next_steps":[],"resources":[],"exact_details_and_refs":[]})";

}  // namespace kovra::agent_core::testing
