// An outside request: the worker writes one JSON-RPC request and reads its input until the reply
// with the request's id arrives. The runtime may send its own requests (a ping) meanwhile; those
// and any other line are kept, in order, for the request loop. The action's deadline stands still
// while the runtime works, so only the core's own running time counts against it.

#include "kovra/studio_worker_host/outside_request.hpp"

#include <string>

#include "host_args.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"

namespace kovra::studio_worker_host {
namespace {

constexpr std::string_view kOutsideAction =
    "studio_request_outside_action: Lõi chỉ gọi dịch vụ ngoài được trong lúc một hành động đang chạy.";
constexpr std::string_view kHostUnavailable = "studio_host_unavailable: Desktop đã đóng kết nối.";
constexpr std::string_view kRequestFailed = "studio_request_failed";

std::string request_line(const std::string& id, std::string_view method, std::string_view params) {
  json::Object request;
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = arg_string(method);
  request["params"] = arg_value(params);
  return json::to_string(request);
}

// The reply's outcome: its `error` message when it has an error member, else its result.
Result<std::string> reply_outcome(const json::Object& reply) {
  if (const json::Value* error = reply.if_contains("error")) {
    const json::Value* message = error->is_object() ? error->get_object().if_contains("message") : nullptr;
    if (message != nullptr && message->is_string()) return host_failure(std::string(message->get_string()));
    return host_failure(std::string(kRequestFailed));
  }
  const json::Value* result = reply.if_contains("result");
  return result != nullptr ? answer_text(*result) : std::string();
}

// The reply to `id` is an object without `method` whose `id` is that text.
bool is_reply_to(const json::Value& line, const std::string& id) {
  if (!line.is_object()) return false;
  const json::Object& object = line.get_object();
  if (object.contains("method")) return false;
  const json::Value* got = object.if_contains("id");
  return got != nullptr && got->is_string() && got->get_string() == id;
}

Result<std::string> await_reply(InputChannel& input, const std::string& id) {
  for (;;) {
    std::optional<std::string> line = input.reader->read_line();
    if (!line) return host_failure(std::string(kHostUnavailable));
    const json::Value parsed = arg_value(*line);
    if (is_reply_to(parsed, id)) return reply_outcome(parsed.get_object());
    input.pending.push_back(std::move(*line));
  }
}

}  // namespace

Result<std::string> request_call(OutsideChannel& channel, std::string_view method, std::string_view params) {
  if (!channel.action_running) return host_failure(std::string(kOutsideAction));
  const std::optional<ActionClock::Duration> left =
      channel.clock != nullptr ? channel.clock->pause() : std::nullopt;
  InputChannel& input = *channel.input;
  const std::string id = "kovra-worker-" + std::to_string(++input.next_request);
  channel.output->write_line(request_line(id, method, params));
  Result<std::string> outcome = await_reply(input, id);
  if (left) channel.clock->resume(*left);
  return outcome;
}

}  // namespace kovra::studio_worker_host
