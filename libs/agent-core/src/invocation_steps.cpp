#include <algorithm>
#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::agent_core::invocation {

namespace {

using json::Array;
using json::Object;
using json::Value;

// A JSON integer that is not negative; 1.0 does not count.
std::optional<std::uint64_t> index_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool is_text(const Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

// Sets `name` in place when present, else appends it.
void put(Object& o, std::string_view name, Value v) { o[name] = std::move(v); }

// The entries a tool reported for the steps after the journaled ones, in order from position
// `first`: steps stopped before they were sent (an approval scope that did not admit them, a
// refused journal intent) and steps skipped after a stop never reach the journal, and their
// entries are the only place their reason is told. An entry out of place ends the list.
Array unjournaled_steps(const Value& data, std::uint64_t first) {
  Array out;
  const Object* object = data.if_object();
  const Value* steps = object != nullptr ? object->if_contains("steps") : nullptr;
  if (steps == nullptr || !steps->is_array()) return out;
  const Array& reported = steps->get_array();
  for (std::uint64_t i = first; i < reported.size(); ++i) {
    const Object* entry = reported[i].if_object();
    if (entry == nullptr || index_of(entry->if_contains("step")) != i) break;
    out.push_back(reported[i]);
  }
  return out;
}

}  // namespace

Result<void> merge_step_receipts(json::Value& data, const std::vector<json::Value>& evidence,
                                 std::uint64_t total_steps) {
  const std::uint64_t n = evidence.size();
  if (n == 0) return ok();
  if (total_steps < n || !data.is_object()) return Error::coded(kStepEvidenceCode, kInvalidStepEvidence);
  Array unsent = unjournaled_steps(data, n);
  total_steps = std::max<std::uint64_t>(total_steps, n + unsent.size());

  std::uint64_t executed = 0;
  std::uint64_t unexecuted = 0;
  std::uint64_t completed = 0;
  bool uncertain = false;
  Array steps;
  steps.reserve(n);

  for (std::uint64_t i = 0; i < n; ++i) {
    const Object* entry = evidence[i].if_object();
    if (entry == nullptr) return Error::coded(kStepEvidenceCode, kStepEvidenceOutOfOrder);
    const auto entry_index = index_of(entry->if_contains("index"));
    if (!entry_index || *entry_index != i) return Error::coded(kStepEvidenceCode, kStepEvidenceOutOfOrder);

    const Value* receipt = entry->if_contains("receipt");
    Object step;
    if (receipt != nullptr && receipt->is_object()) {
      step = receipt->get_object();
    } else if (receipt != nullptr) {
      step.emplace("index", i);
      const Value* step_id = entry->if_contains("step_id");
      step.emplace("step_id", step_id != nullptr ? *step_id : Value(nullptr));
      step.emplace("outcome", "uncertain");
      Object result;
      result.emplace("executed", nullptr);
      result.emplace("outcome", "uncertain");
      step.emplace("result", std::move(result));
    } else {
      step = *entry;
    }

    if (receipt != nullptr) {
      if (!step.contains("index")) step.emplace("index", i);
      if (!step.contains("result")) {
        if (const Value* flag = step.if_contains("executed")) {
          Object result;
          result.emplace("executed", *flag);
          step.emplace("result", std::move(result));
        }
      }
    }

    const auto step_index = index_of(step.if_contains("index"));
    if (!step_index || *step_index != i) return Error::coded(kStepEvidenceCode, kStepReceiptMismatch);

    for (std::string_view name : {"action", "state", "step_id"}) {
      if (const Value* v = entry->if_contains(name)) put(step, name, *v);
    }

    const Value* result = step.if_contains("result");
    const Value* flag =
        result != nullptr && result->is_object() ? result->get_object().if_contains("executed") : nullptr;
    if (flag != nullptr && flag->is_bool()) {
      if (flag->get_bool()) ++executed;
      else ++unexecuted;
    } else {
      uncertain = true;
    }

    const Value* outcome = step.if_contains("outcome");
    if (is_text(outcome, "uncertain")) uncertain = true;
    if (is_text(outcome, "succeeded")) ++completed;

    steps.emplace_back(std::move(step));
  }

  Object& out = data.get_object();
  const std::uint64_t known = executed + unexecuted;
  if (uncertain) put(out, "outcome", "uncertain");
  put(out, "executed", known == n ? Value(executed > 0) : Value(nullptr));
  put(out, "attempted_steps", n);
  put(out, "completed_steps", completed);
  put(out, "executed_steps", executed);
  put(out, "unknown_dispatch_steps", n - known);
  put(out, "total_steps", total_steps);
  put(out, "unexecuted_steps", (total_steps - n) + unexecuted);
  for (auto& step : unsent) steps.emplace_back(std::move(step));
  put(out, "steps", std::move(steps));
  if (out.contains("status")) {
    const Value* outcome = out.if_contains("outcome");
    put(out, "status", outcome != nullptr ? *outcome : Value(nullptr));
  }
  return ok();
}

Result<ToolResult> with_step_receipts(ToolResult result, const std::vector<json::Value>& evidence,
                                      const json::Value& arguments) {
  if (evidence.empty()) return result;
  if (!result.data.is_object()) {
    Object wrapped;
    wrapped.emplace("content", std::move(result.data));
    result.data = std::move(wrapped);
  }
  const std::string_view outcome_text = name(result.outcome);
  put(result.data.get_object(), "outcome", Value(boost::json::string_view(outcome_text.data(), outcome_text.size())));

  std::uint64_t total = evidence.size();
  if (const Object* args = arguments.if_object()) {
    if (const Value* actions = args->if_contains("actions"); actions != nullptr && actions->is_array()) {
      total = actions->get_array().size();
    }
  }
  KOVRA_TRY_VOID(merge_step_receipts(result.data, evidence, total));

  const Value* outcome = result.data.get_object().if_contains("outcome");
  KOVRA_TRY(result.outcome, outcome_from_value(outcome != nullptr ? *outcome : Value(nullptr)));
  return result;
}

namespace {

// A text of 1 to 80 characters of [0-9a-z_].
bool is_fault_code(const Value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_string();
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

std::optional<std::string_view> precondition_for(const Value* code) {
  if (code == nullptr || !code->is_string()) return std::nullopt;
  const std::string_view c = code->get_string();
  if (c == "grant_changed" || c == "remote_grant_changed") return "current_grant";
  if (c == "file_hash_conflict") return "current_file_hash";
  if (c == "resource_cleanup_pending") return "resource_quiescence";
  if (c == "input_method_unavailable") return "verified_input_method";
  return std::nullopt;
}

bool every_step_recorded(const Value* steps) {
  if (steps == nullptr || !steps->is_array() || steps->get_array().empty()) return false;
  for (const Value& step : steps->get_array()) {
    const Object* o = step.if_object();
    if (o == nullptr || !is_text(o->if_contains("state"), "recorded")) return false;
  }
  return true;
}

}  // namespace

ToolExecution execution(Outcome outcome, const json::Value& data, std::string_view source) {
  static const Object empty;
  const Object& d = data.is_object() ? data.get_object() : empty;
  const auto member = [&](std::string_view name) { return d.if_contains(name); };

  ToolExecution out;
  const Value* executed = member("executed");
  const auto from_executed = [&] {
    if (executed != nullptr && executed->is_bool()) return executed->get_bool() ? Dispatch::sent : Dispatch::not_sent;
    return Dispatch::unknown;
  };
  if (outcome == Outcome::uncertain) {
    const Value* unknown = member("unknown_dispatch_steps");
    const bool none_unknown = unknown != nullptr && ((unknown->is_uint64() && unknown->get_uint64() == 0) ||
                                                     (unknown->is_int64() && unknown->get_int64() == 0));
    const Value* executed_steps = member("executed_steps");
    const bool some_executed = executed_steps != nullptr &&
                               ((executed_steps->is_uint64() && executed_steps->get_uint64() >= 1) ||
                                (executed_steps->is_int64() && executed_steps->get_int64() >= 1));
    out.dispatch = none_unknown && some_executed && every_step_recorded(member("steps")) ? from_executed()
                                                                                         : Dispatch::unknown;
  } else {
    out.dispatch = from_executed();
  }

  if (outcome == Outcome::rejected || outcome == Outcome::failed || outcome == Outcome::uncertain) {
    ToolFault fault;
    const Value* code = member("code");
    if (is_fault_code(code)) {
      fault.code = code->get_string();
    } else {
      fault.code = outcome == Outcome::rejected ? "tool_rejected"
                   : outcome == Outcome::failed ? "tool_failed"
                                                : "outcome_unknown";
    }
    fault.source = source;
    fault.phase = out.dispatch == Dispatch::not_sent ? "pre_dispatch" : "execution";
    out.fault = std::move(fault);
  }

  if (out.dispatch == Dispatch::not_sent) {
    out.verification = Verification::not_applicable;
  } else if (outcome == Outcome::succeeded) {
    const Value* verified = member("verified");
    out.verification = verified != nullptr && verified->is_bool() && verified->get_bool() ? Verification::verified
                                                                                         : Verification::unverified;
  } else {
    out.verification = Verification::unverified;
  }

  if (auto precondition = precondition_for(member("code"))) out.preconditions.emplace_back(*precondition);
  return out;
}

void normalize(ToolResult& result, std::string_view source) {
  if (result.execution) {
    const bool has_steps = result.data.is_object() && result.data.get_object().contains("steps");
    if (!has_steps && result.outcome != Outcome::uncertain) return;
  }
  result.execution = execution(result.outcome, result.data, source);
}

}  // namespace kovra::agent_core::invocation
