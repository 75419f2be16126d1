#include "tools_call.hpp"

#include "core.hpp"
#include "malloc_budget.hpp"
#include "memory_recovery.hpp"

namespace kovra::studio_worker {

namespace {

const json::Object* meta_of(const json::Value& params) {
  const auto* obj = params.if_object();
  if (obj == nullptr) return nullptr;
  const auto* meta = obj->if_contains("_meta");
  return meta != nullptr ? meta->if_object() : nullptr;
}

json::Object tool_result(json::Value value) {
  json::Object result;
  result["content"] = json::Array{json::Object{{"type", "text"}, {"text", json::to_string(value)}}};
  result["structuredContent"] = std::move(value);
  result["isError"] = false;
  return result;
}

// The action's deadline and action_running, set for its run and unset however the run ends.
class RunningAction {
 public:
  explicit RunningAction(WorkerState& state) : state_(state) {
    state_.deadline.set_in(state_.action_time);
    state_.outside.action_running = true;
  }
  ~RunningAction() {
    state_.outside.action_running = false;
    state_.deadline.unset();
  }
  RunningAction(const RunningAction&) = delete;
  RunningAction& operator=(const RunningAction&) = delete;

 private:
  WorkerState& state_;
};

// A block of ours refused around the engine's call (the action's argument texts) fails the
// action with the engine's out-of-memory.
EngineOutcome<std::string> run_action(WorkerState& state, std::string_view name, const json::Value& arguments,
                                      const json::Value& context) {
  RunningAction running(state);
  try {
    return call_action(*state.engine, name, arguments, context);
  } catch (const std::bad_alloc&) {
    EngineOutcome<std::string> out;
    out.failure = {std::string(kOutOfMemoryText), true, true};
    return out;
  }
}

// Everything the action left is collected before its reply is built, and a core that has no room
// left is ended after it.
void reclaim_after(WorkerState& state) {
  if (!reclaim_memory(*state.engine)) state.ending = true;
}

}  // namespace

json::Object failed_result(std::string text) {
  json::Object result;
  result["content"] = json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}};
  result["isError"] = true;
  return result;
}

json::Object call_context(const json::Value& params) {
  const json::Object* meta = meta_of(params);
  auto member = [&](std::string_view name) -> const json::Value* {
    return meta != nullptr ? meta->if_contains(name) : nullptr;
  };
  json::Object context;
  const auto* caller = member("kovra.studio/caller");
  context["caller"] = caller != nullptr && caller->is_string() ? *caller : json::Value("agent");
  const auto* locale = member("kovra.studio/locale");
  context["locale"] = locale != nullptr ? *locale : json::Value(nullptr);
  const auto* settings = member("kovra.studio/settings");
  context["settings"] = settings != nullptr ? *settings : json::Value(json::Object{});
  const auto* run_id = member("kovra.studio/run_id");
  context["runId"] = run_id != nullptr ? *run_id : json::Value(nullptr);
  return context;
}

std::string_view first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string action_failure_text(std::string_view failure) {
  auto text = first_line(failure);
  constexpr std::string_view prefix = "Error: ";
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  if (text == "interrupted") return "Hành động chạy quá " + std::to_string(kActionSeconds) + " giây.";
  return std::string(text);
}

json::Object tools_call(WorkerState& state, const json::Value& params) {
  const auto* obj = params.if_object();
  json::Value arguments = json::Object{};
  std::string name;
  if (obj != nullptr) {
    if (const auto* given = obj->if_contains("arguments")) arguments = *given;
    if (const auto* given = obj->if_contains("name"); given != nullptr && given->is_string()) {
      name = std::string(given->get_string());
    }
  }
  json::Value context = call_context(params);

  const std::uint64_t refused_before = malloc_refusals();
  auto outcome = run_action(state, name, arguments, context);
  // An action the engine stopped leaves its objects behind, and so may one that caught an
  // out-of-memory of its own.
  if ((!outcome.ok && outcome.failure.stopped) || state.engine->ran_out_of_memory() ||
      malloc_refusals() != refused_before) {
    reclaim_after(state);
  }

  if (!outcome.ok) {
    // A stopped action never reached the ROLLBACK of its transaction: the runtime's migrations and
    // backups must not wait behind its write lock.
    if (outcome.failure.stopped) studio_worker_host::rollback_open_transactions(state.bindings.stores);
    return failed_result(action_failure_text(outcome.failure.text));
  }
  try {
    auto parsed = json::parse(outcome.value);
    if (!parsed) return failed_result(parsed.error().message);
    return tool_result(std::move(*parsed));
  } catch (const std::bad_alloc&) {
    // A result too large for what is left of the budget.
    std::string().swap(outcome.value);
    reclaim_after(state);
    return failed_result(std::string(kOutOfMemoryText));
  }
}

}  // namespace kovra::studio_worker
