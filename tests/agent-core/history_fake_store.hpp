/*
 * The coroutine operations that the tools use first append an entry to the log; several then keep
 * their arguments in the asked_ or last_ fields, and after that they fail or answer from the
 * scripted fields. The mutex covers the log and the support counter but neither the scripted
 * answers nor the kept arguments, so set the former before a call and read the latter once it has
 * returned. Operations that these tools do not need answer with a coded error instead of a value.
 */
#pragma once
// An in-memory context store for the history and skill tools: scripted answers for the history
// reads, stored outputs by id, request pages and run states, a skill operation, and a log of the
// operations asked for. Answers are set by the test before the store is used; the log is read
// afterwards.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports_journal.hpp"
#include "kovra/base/async/cancellation.hpp"

namespace kovra::agent_core::testing {

using agent_types::context::JournalRow;
using agent_types::context::SequencedMessage;
using ports::Task;

class HistoryFakeStore final : public ports::ContextStore {
 public:
  ports::HistorySupport support{true, true};
  std::map<std::string, std::string> outputs;                       // tool outputs and blobs by id
  std::optional<ports::RequestSourcePage> requests;                 // none: paging not supported
  std::map<std::string, std::string> states;                        // run states by run id
  std::function<Result<json::Value>(const json::Value&)> answer;    // read_history
  json::Value search_answer;
  // Checked by tool_output, request_sources, read_history and search_history_page, while
  // run_states and run_skill_tool answer without looking at it. It is copied out on each use, so
  // it stays in force until the test resets it.
  std::optional<Error> fail;                                        // every history operation fails
  std::optional<async::CancellationToken> hold_reads;               // reads wait until it is cancelled
  // Must be set before run_skill_tool is awaited, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<Result<json::Value>(const std::string&, const json::Value&)> skill;  // by tool name

  // Mutable because calls() and history_support() are const and still have to lock it.
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::optional<std::int64_t> asked_cursor;
  std::uint32_t asked_page = 0;
  std::vector<std::string> asked_runs;
  std::optional<std::string> asked_search_cursor;
  std::string asked_call_id;
  ports::SkillBudgetCheck last_budget;
  mutable int support_calls = 0;

  // Returns a copy taken under the lock, so a test thread can poll it while a tool is still
  // running on the runtime.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex);
    return log;
  }

  bool skills_enabled() const override { return true; }
  ports::HistorySupport history_support() const override {
    std::lock_guard lock(mutex);
    ++support_calls;
    return support;
  }

  Task<Result<std::string>> tool_output(std::string, std::string output_id) override {
    note("tool_output " + output_id);
    if (fail) co_return *fail;
    auto it = outputs.find(output_id);
    if (it == outputs.end()) co_return Error::coded("not_found", "Tool output not found");
    co_return it->second;
  }

  Task<Result<std::optional<ports::RequestSourcePage>>> request_sources(std::string, std::optional<std::int64_t> cursor,
                                                                        std::uint32_t page_size) override {
    note("request_sources");
    asked_cursor = cursor;
    asked_page = page_size;
    if (fail) co_return *fail;
    // An unset page is a successful answer holding nullopt, not an error; the tool turns it into
    // its own message about paging not being supported.
    co_return requests;
  }

  Task<Result<std::map<std::string, std::string>>> run_states(std::string, std::vector<std::string> run_ids) override {
    note("run_states");
    asked_runs = run_ids;
    co_return states;
  }

  Task<Result<json::Value>> read_history(std::string, json::Value source) override {
    note("read_history");
    // The log entry is written before this wait, so a test that sees "read_history" in calls()
    // knows the read has begun. Once the token is cancelled the read goes on to fail or answer as
    // usual.
    if (hold_reads) co_await hold_reads->cancelled();
    if (fail) co_return *fail;
    // Without a scripted answer the read succeeds with a JSON null.
    co_return answer ? answer(source) : Result<json::Value>(json::Value());
  }

  Task<Result<json::Value>> search_history_page(std::string, json::Value, std::optional<std::string> cursor) override {
    note("search_history_page");
    asked_search_cursor = cursor;
    if (fail) co_return *fail;
    co_return search_answer;
  }

  Task<Result<json::Value>> run_skill_tool(std::string run_id, std::string call_id, std::string name,
                                           json::Value arguments, ports::SkillBudgetCheck budget) override {
    note("run_skill_tool " + run_id + " " + name);
    asked_call_id = call_id;
    last_budget = budget;
    co_return skill(name, arguments);
  }

  // Not used by these tools.
  Task<Result<std::string>> skill_context(ports::RunRecord) override { co_return unused(); }
  Task<Result<agent_skills::SkillContext>> active_skills(std::string) override { co_return unused(); }
  Task<Result<std::vector<agent_skills::ActivatedSkill>>> skill_revisions(std::string,
                                                                          std::vector<ports::SkillReference>) override {
    co_return unused();
  }
  Task<Result<ports::HistoryMarks>> history_marks(std::string) override { co_return unused(); }
  Task<Result<std::optional<SequencedMessage>>> latest_summary(std::string) override { co_return unused(); }
  Task<Result<std::vector<JournalRow>>> transcript_after(std::string, std::int64_t) override { co_return unused(); }
  Task<Result<std::vector<ports::RequestSource>>> run_requests(std::string) override { co_return unused(); }
  Task<Result<std::optional<compaction::Checkpoint>>> checkpoint(std::string) override { co_return unused(); }
  Task<Result<void>> save_checkpoint(std::string, compaction::Checkpoint) override { co_return unused(); }
  Task<Result<json::Value>> search_history(std::string, std::string) override { co_return unused(); }

 private:
  void note(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
  // A coded error makes an unexpected call show up as a failed result in the test that caused it.
  static Error unused() { return Error::coded("unused", "not used by the history tools"); }
};

}  // namespace kovra::agent_core::testing
