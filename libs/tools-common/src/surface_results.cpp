// Batch values, step receipts, lone observations and the journal hooks.

#include "kovra/tools_common/surface_results.hpp"

#include <algorithm>

#include "kovra/base/base64.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools_common::surface {
namespace {

json::Object step_entry(const StepResult& r) {
  json::Object out;
  out["step"] = r.step;
  out["kind"] = r.kind;
  out["status"] = std::string(kStepStatusNames[static_cast<std::size_t>(r.status)]);
  if (r.reason) out["reason"] = *r.reason;
  if (r.hint) out["hint"] = *r.hint;
  if (r.text) out["text"] = *r.text;
  return out;
}

json::Object changes_object(const Changes& c) {
  json::Object out;
  if (!c.opened.empty()) {
    json::Array opened;
    for (const auto& w : c.opened) opened.push_back(encode_window(w));
    out["opened"] = std::move(opened);
  }
  if (!c.closed.empty()) {
    json::Array closed;
    for (const auto& title : c.closed) closed.emplace_back(title);
    out["closed"] = std::move(closed);
  }
  if (c.focus) out["focus"] = *c.focus;
  return out;
}

std::string_view batch_outcome(const BatchResult& r) {
  const auto any = [&](auto pred) { return std::any_of(r.steps.begin(), r.steps.end(), pred); };
  if (!any([](const StepResult& s) { return s.status == StepStatus::stopped; })) return "succeeded";
  if (r.session_lost) return "uncertain";
  if (any([](const StepResult& s) { return s.executed == Executed::undetermined; })) return "uncertain";
  if (r.sent) return "failed";
  return "rejected";
}

std::string_view step_outcome(const StepResult& r) {
  if (r.executed == Executed::undetermined) return "uncertain";
  if (r.status != StepStatus::done) return r.executed == Executed::yes ? "failed" : "rejected";
  return "succeeded";
}

json::Value executed_value(Executed e) {
  switch (e) {
    case Executed::no:
      return false;
    case Executed::yes:
      return true;
    case Executed::undetermined:
      break;
  }
  return nullptr;
}

async::Task<Result<void>> before_owned(std::shared_ptr<StepJournal> journal, std::string invocation,
                                       std::shared_ptr<ProgressReporter> progress, std::size_t index, std::size_t count,
                                       Step step) {
  if (progress) {
    auto reported = co_await progress->report(index, count, step);
    if (!reported) co_return std::move(reported).error();
  }
  json::Value intent = encode_step(step);
  co_return co_await journal->record_intent(std::move(invocation), index, std::move(intent));
}

async::Task<Result<void>> after_owned(std::shared_ptr<StepJournal> journal, std::string invocation, StepResult result) {
  json::Value receipt = step_receipt(result);
  co_return co_await journal->record_receipt(std::move(invocation), static_cast<std::size_t>(result.step),
                                             std::move(receipt));
}

}  // namespace

json::Value batch_value(BatchResult result) {
  const std::string_view outcome = batch_outcome(result);
  std::optional<Screenshot> screenshot;
  if (result.observation) screenshot = std::move(result.observation->screenshot);
  json::Object out;
  out["completed"] = result.completed;
  json::Array steps;
  steps.reserve(result.steps.size());
  for (const auto& s : result.steps) steps.push_back(step_entry(s));
  out["steps"] = std::move(steps);
  out["changes"] = changes_object(result.changes);
  if (result.observation) out["observation"] = observation_json(result.observation->observation);
  out["outcome"] = std::string(outcome);
  json::Object timing;
  timing["windows_ms"] = result.windows_ms;
  timing["steps_ms"] = result.steps_ms;
  timing["observe_ms"] = result.observe_ms;
  out["timing"] = std::move(timing);
  attach(out, screenshot);
  return out;
}

json::Value step_receipt(const StepResult& r) {
  json::Object out = step_entry(r);
  const std::string_view outcome = step_outcome(r);
  out["index"] = r.step;
  out["outcome"] = std::string(outcome);
  json::Object inner;
  inner["executed"] = executed_value(r.executed);
  inner["outcome"] = std::string(outcome);
  out["result"] = std::move(inner);
  out["input_quiescent"] = r.executed != Executed::undetermined;
  out["perform_ms"] = r.perform_ms;
  out["settle_ms"] = r.settle_ms;
  return out;
}

json::Value observation_value(Observed observed) {
  json::Value out = observation_json(observed.observation);
  auto& object = out.get_object();
  object["outcome"] = "succeeded";
  attach(object, observed.screenshot);
  return out;
}

json::Value failure_value(std::string_view reason, std::string_view hint) {
  json::Object out;
  out["outcome"] = "failed";
  out["code"] = "desktop_observation_failed";
  out["input_dispatched"] = false;
  out["reason"] = std::string(reason);
  out["hint"] = std::string(hint);
  return out;
}

void attach(json::Object& object, const std::optional<Screenshot>& screenshot) {
  if (!screenshot) return;
  object["image_base64"] = base64::encode(screenshot->bytes);
  object["content_type"] = screenshot->content_type;
  object["observation_id"] = "desk-" + uuid::v4();
}

async::Task<Result<void>> JournalHooks::before_step(std::size_t index, std::size_t count, Step step) {
  return before_owned(journal_, invocation_, progress_, index, count, std::move(step));
}

async::Task<Result<void>> StepJournal::before_observation(std::string) { co_return ok(); }

async::Task<Result<void>> JournalHooks::before_observation() { return journal_->before_observation(invocation_); }

async::Task<Result<void>> JournalHooks::after_step(StepResult result) {
  return after_owned(journal_, invocation_, std::move(result));
}

}  // namespace kovra::tools_common::surface
