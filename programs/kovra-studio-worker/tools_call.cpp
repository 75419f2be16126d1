#include "tools_call.hpp"

#include "core.hpp"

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

json::Object failed_result(std::string text) {
  json::Object result;
  result["content"] = json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}};
  result["isError"] = true;
  return result;
}

}  // namespace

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

  state.deadline.set_in(state.action_time);
  state.outside.action_running = true;
  auto outcome = call_action(*state.engine, name, arguments, context);
  state.outside.action_running = false;
  state.deadline.unset();

  if (!outcome.ok) {
    // A stopped action never reached the ROLLBACK of its transaction: the runtime's migrations and
    // backups must not wait behind its write lock.
    if (outcome.failure.stopped) studio_worker_host::rollback_open_transactions(state.bindings.stores);
    return failed_result(action_failure_text(outcome.failure.text));
  }
  auto parsed = json::parse(outcome.value);
  if (!parsed) return failed_result(parsed.error().message);
  return tool_result(std::move(*parsed));
}

}  // namespace kovra::studio_worker
