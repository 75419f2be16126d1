#include "request_loop.hpp"

#include "core.hpp"
#include "tools_call.hpp"

namespace kovra::studio_worker {

namespace {

json::Object initialize_result(const json::Value& params) {
  json::Value version = "2025-06-18";
  if (const auto* obj = params.if_object()) {
    if (const auto* given = obj->if_contains("protocolVersion"); given != nullptr && given->is_string()) {
      version = *given;
    }
  }
  json::Object result;
  result["protocolVersion"] = std::move(version);
  result["capabilities"] = json::Object{{"tools", json::Object{{"listChanged", false}}}};
  result["serverInfo"] = json::Object{{"name", kWorkerName}, {"version", kWorkerVersion}};
  return result;
}

}  // namespace

std::optional<json::Object> reply_to(WorkerState& state, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& request = parsed->get_object();
  const auto* id = request.if_contains("id");
  const auto* method_value = request.if_contains("method");
  if (id == nullptr || method_value == nullptr) return std::nullopt;
  std::string_view method = method_value->is_string() ? std::string_view(method_value->get_string()) : "";
  json::Value params = json::member_or_null(request, "params");

  json::Object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  if (method == "initialize") {
    reply["result"] = initialize_result(params);
  } else if (method == "ping") {
    reply["result"] = json::Object{};
  } else if (method == "tools/list") {
    reply["result"] = json::Object{{"tools", declared_actions(*state.engine)}};
  } else if (method == "tools/call") {
    reply["result"] = tools_call(state, params);
  } else {
    reply["error"] = json::Object{{"code", -32601}, {"message", "Unknown method " + std::string(method)}};
  }
  return reply;
}

void serve(WorkerState& state) {
  while (auto line = state.input.next_line()) {
    if (auto reply = reply_to(state, *line)) studio_worker_host::write_value(*state.output, *reply);
  }
}

}  // namespace kovra::studio_worker
