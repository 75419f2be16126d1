// Activity of a streaming model call.

#include "kovra/runtime/model_port/activity_sink.hpp"

#include <mutex>
#include <vector>

#include "kovra/agent_types/activity.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/runtime/store/activity_records.hpp"

namespace kovra::runtime::model_port {

namespace {

using agent_core::ports::ModelEvent;
using agent_types::activity::Activity;

// Statuses that put the run back to thinking; a hosted activity with any other status is recorded
// as a search.
bool ended_short(std::string_view status) {
  return status == "incomplete" || status == "cancelled" || status == "failed";
}

// Joins the single query and the list, one per line, in first-seen order without empty or repeated
// texts: query `a` with queries `a`, empty, `b` gives `a` and `b` on two lines. Nothing left gives
// no detail at all.
std::optional<std::string> search_texts(const agent_types::hosted::HostedActivity& a) {
  std::vector<std::string_view> seen;
  auto add = [&](std::string_view text) {
    if (text.empty()) return;
    for (const auto s : seen) {
      if (s == text) return;
    }
    seen.push_back(text);
  };
  if (a.query) add(*a.query);
  for (const auto& q : a.queries) add(q);
  if (seen.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += '\n';
    out += seen[i];
  }
  return out;
}

struct Wrapper {
  std::shared_ptr<store::Jobs> jobs;
  std::string conversation_id;
  std::string run_id;
  agent_core::ports::ModelEventSink inner;
  std::mutex mark_lock;
  // Set by the first visible text, cleared by a hosted activity or tool delta, so each stretch of
  // answer text is recorded once rather than per delta.
  bool answering = false;

  // True the first time after a reset.
  bool mark_answer() {
    std::lock_guard guard(mark_lock);
    // `exchange` returns the old value: false on the first call, so the result is true, then false
    // until a reset.
    return !std::exchange(answering, true);
  }
  void reset_answer() {
    std::lock_guard guard(mark_lock);
    answering = false;
  }

  Result<void> record(std::string_view kind, const std::optional<Activity>& activity,
                      const std::optional<std::string>& detail) {
    // Capturing by reference relies on the wait below: the arguments must outlive the job.
    auto record = [&](store::Store::Locked& store, store::EventFeed& feed) {
      return store::record_tool_activity(store, feed, conversation_id, run_id, kind, activity, detail);
    };
    // The stream goes on without waiting for the activity's commit: it joins the commit of the
    // pieces that follow, so the first piece still leaves one commit after its frame.
    return store::run_job_and_wait(jobs, store::JobKind::deferred, std::move(record));
  }

  Result<void> note(const ModelEvent& event) {
    if (const auto* delta = event.get<ModelEvent::TextDelta>()) {
      // Blankness is tested first so that whitespace does not use up the mark: of the deltas
      // newline, `Hi`, ` there`, only `Hi` records an answer.
      if (ascii::is_blank(delta->text) || !mark_answer()) return ok();
      return record("answer", std::nullopt, std::nullopt);
    }
    if (const auto* hosted = event.get<ModelEvent::HostedActivity>()) {
      reset_answer();
      if (ended_short(hosted->activity.status)) return record("model", Activity::thinking(), std::nullopt);
      return record("search", agent_types::activity::hosted(hosted->activity), search_texts(hosted->activity));
    }
    // A tool delta records nothing itself; it only lets the next text count as a new answer.
    if (event.get<ModelEvent::ToolDelta>() != nullptr) reset_answer();
    return ok();
  }
};

}  // namespace

agent_core::ports::ModelEventSink activity_sink(std::shared_ptr<store::Jobs> jobs, std::string conversation_id,
                                                std::string run_id, agent_core::ports::ModelEventSink inner) {
  auto wrapper = std::make_shared<Wrapper>();
  wrapper->jobs = std::move(jobs);
  wrapper->conversation_id = std::move(conversation_id);
  wrapper->run_id = std::move(run_id);
  wrapper->inner = std::move(inner);
  // Copies of the sink share one wrapper, and so one flag and lock.
  return [wrapper](ModelEvent event) -> Result<void> {
    // Must run before the event is moved into `inner`.
    KOVRA_TRY_VOID(wrapper->note(event));
    return wrapper->inner(std::move(event));
  };
}

}  // namespace kovra::runtime::model_port
