#include "request_loop.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core.hpp"
#include "kovra/base/json.hpp"
#include "kovra/studio_contract/worker_end.hpp"
#include "memory_recovery.hpp"
#include "tools_call.hpp"

namespace kovra::studio_worker {

namespace {

struct Request {
  json::Value id;
  std::string method;  // empty when `method` is not a string
  json::Value params;
};

// The request of a line; none for a line that is dropped (not a JSON object, or without `id` or
// `method`).
std::optional<Request> read_request(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = parsed->get_object();
  const auto* id = object.if_contains("id");
  const auto* method = object.if_contains("method");
  if (id == nullptr || method == nullptr) return std::nullopt;
  return Request{*id, method->is_string() ? std::string(method->get_string()) : std::string(),
                 json::member_or_null(object, "params")};
}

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

json::Object reply_head(const Request& request) {
  json::Object reply;
  reply["jsonrpc"] = "2.0";
  reply["id"] = request.id;
  return reply;
}

// A call's reply after which the worker ends says so (kovra/studio_contract/worker_end.hpp).
void mark_ending(json::Object& reply) {
  auto* result = reply.if_contains("result");
  if (result == nullptr || !result->is_object()) return;
  result->as_object()["_meta"] = json::Object{{std::string(studio_contract::kWorkerEndingMeta), true}};
}

json::Object reply_to(WorkerState& state, const Request& request) {
  json::Object reply = reply_head(request);
  const std::string_view method = request.method;
  if (method == "initialize") {
    reply["result"] = initialize_result(request.params);
  } else if (method == "ping") {
    reply["result"] = json::Object{};
  } else if (method == "tools/list") {
    reply["result"] = json::Object{{"tools", declared_actions(*state.engine)}};
  } else if (method == "tools/call") {
    // Should the action stick where its interrupt cannot reach it, the worker ends with this
    // reply, the one of an action stopped at its deadline.
    json::Object stuck = reply_head(request);
    stuck["result"] = failed_result(action_failure_text(kInterruptedText));
    mark_ending(stuck);
    state.last_words.arm(json::to_string(stuck), {}, kExitStuck);
    const struct Disarm {
      LastWords& words;
      ~Disarm() { words.disarm(); }
    } disarm{state.last_words};
    reply["result"] = tools_call(state, request.params);
    if (state.ending) mark_ending(reply);
  } else {
    reply["error"] = json::Object{{"code", -32601}, {"message", "Unknown method " + request.method}};
  }
  return reply;
}

// The reply of a request whose own reply ran out of memory: a call fails as an action that ran
// out of memory does, any other method with JSON-RPC's internal error.
json::Object out_of_memory_reply(const WorkerState& state, const Request& request) {
  json::Object reply = reply_head(request);
  if (request.method == "tools/call") {
    reply["result"] = failed_result(std::string(kOutOfMemoryText));
    if (state.ending) mark_ending(reply);
  } else {
    reply["error"] = json::Object{{"code", -32603}, {"message", kOutOfMemoryText}};
  }
  return reply;
}

// Answers one line. Memory that runs out outside the engine (the line's parse, a reply's text)
// is collected like the engine's own, and the request answered as failed for want of memory; a
// line that cannot even be read, or a reply that still cannot be written, ends the core.
void answer(WorkerState& state, std::string_view line) {
  std::optional<Request> request;
  try {
    request = read_request(line);
  } catch (const std::bad_alloc&) {
    state.ending = true;
    return;
  }
  if (!request) return;
  try {
    studio_worker_host::write_value(*state.output, reply_to(state, *request));
    return;
  } catch (const std::bad_alloc&) {
  }
  if (!reclaim_memory(*state.engine)) state.ending = true;
  try {
    studio_worker_host::write_value(*state.output, out_of_memory_reply(state, *request));
  } catch (const std::bad_alloc&) {
    state.ending = true;
  }
}

}  // namespace

void serve(WorkerState& state) {
  while (!state.ending) {
    std::optional<std::string> line;
    try {
      line = state.input.next_line();
    } catch (const std::bad_alloc&) {
      // A line longer than the memory left: where the next one begins is lost with it.
      state.ending = true;
      break;
    }
    if (!line) break;
    answer(state, *line);
  }
}

}  // namespace kovra::studio_worker
