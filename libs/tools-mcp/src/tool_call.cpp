// One tools/call: preflight refusals, the bounded hand-over and response, the cancellation notice
// and the outcome object that says whether the tool ran.

#include "kovra/tools_mcp/connection.hpp"

namespace kovra::tools_mcp {
namespace {

json::Value uncertain(std::string_view code) {
  json::Object out;
  out["status"] = "uncertain";
  out["isError"] = true;
  out["code"] = code;
  return out;
}

// A call that never left: nothing ran, and the caller may say so.
json::Value not_executed(std::string_view code) {
  json::Object out;
  out["status"] = "failed";
  out["isError"] = true;
  out["executed"] = false;
  out["code"] = code;
  return out;
}

// The server's result rebuilt in the protocol's member order.
json::Value result_data(const json::Object& result) {
  json::Object out;
  if (const auto* kind = result.if_contains("resultType")) out["resultType"] = *kind;
  out["content"] = result.contains("content") ? result.at("content") : json::Value(json::Array{});
  for (auto name : {"structuredContent", "isError", "_meta"}) {
    if (const auto* value = result.if_contains(name)) out[name] = *value;
  }
  return out;
}

json::Value map_response(const Response& response) {
  switch (response.kind) {
    case Response::Kind::result: {
      const auto* result = response.result.if_object();
      const auto* content = result != nullptr ? result->if_contains("content") : nullptr;
      if (content == nullptr || !content->is_array()) return uncertain(code::kOutcomeUnknown);
      const auto* flag = result->if_contains("isError");
      const bool is_error = flag != nullptr && flag->is_bool() && flag->as_bool();
      json::Object out;
      out["status"] = is_error ? "failed" : "completed";
      out["isError"] = is_error;
      out["executed"] = true;
      out["code"] = is_error ? json::Value(code::kApplicationError) : json::Value(nullptr);
      out["data"] = result_data(*result);
      return out;
    }
    case Response::Kind::rpc_error: {
      json::Object out = uncertain(code::kProtocolError).as_object();
      out["protocol_code"] = response.code;
      return out;
    }
    case Response::Kind::timeout: return uncertain(code::kRequestTimeout);
    case Response::Kind::closed:
      return response.unread ? not_executed(code::kConnectionClosed) : uncertain(code::kOutcomeUnknown);
    case Response::Kind::cancelled: return uncertain(code::kOutcomeUnknown);
  }
  return uncertain(code::kOutcomeUnknown);
}

bool reserved_meta(std::string_view key) {
  return key == "progressToken" || key.starts_with("io.modelcontextprotocol/");
}

}  // namespace

Result<void> validate_target(const Target& target, const json::Value& arguments,
                             const async::CancellationToken& cancellation) {
  if (!arguments.is_object() || !target.validator || !target.validator->is_valid(arguments)) {
    return preflight_refusal(code::kArgumentsInvalid);
  }
  if (cancellation.is_cancelled()) return preflight_refusal(code::kCancelledBeforeDispatch);
  if (target.cancel.is_cancelled()) return preflight_refusal(code::kBindingStale);
  if (target.events.tools_changed()) return preflight_refusal(code::kCatalogChanged);
  return ok();
}

async::Task<Result<json::Value>> call_tool(Target target, json::Value arguments, json::Object meta,
                                           async::CancellationToken cancellation,
                                           std::shared_ptr<ProgressSender> progress) {
  for (const auto& member : meta) {
    if (reserved_meta(member.key())) co_return preflight_refusal(code::kMetaReserved);
  }
  if (auto valid = validate_target(target, arguments, cancellation); !valid) {
    // A binding the catalog dropped because its connection ended met that end: nothing was sent.
    if (target.session != nullptr && target.session->closed()) co_return not_executed(code::kConnectionClosed);
    co_return std::move(valid).error();
  }
  RegistrationGuard registration(target.events);
  json::Object params;
  params["name"] = target.tool.name;
  params["arguments"] = std::move(arguments);
  // Handing the request to a pipe does not wait for the server, so the hand-over is the send.
  if (cancellation.is_cancelled()) {
    target.events.register_progress(std::string(), nullptr);
    registration.disarm();
    co_return not_executed(code::kCancelledBeforeDispatch);
  }
  auto handle = target.session->send_request("tools/call", std::move(params), std::move(meta), true);
  if (!handle) {
    target.events.register_progress(std::string(), nullptr);
    registration.disarm();
    // A send cut off part-way may have left the request with the server.
    if (!is_not_sent(handle.error())) co_return uncertain(code::kOutcomeUnknown);
    // A connection that took none of the request is ending, and its end is seen a moment later: the
    // answer waits for that, so the next caller finds the connection ended instead of meeting it.
    auto ending = target.session->await_end(kEndNoticeTimeout);
    co_await std::move(ending);
    co_return not_executed(code::kConnectionClosed);
  }
  ProgressGuard guard = target.events.register_progress(token_key(handle->progress_token), progress);
  registration.disarm();
  auto waiting = target.session->await_response(*handle, target.response_timeout, cancellation);
  auto response = co_await std::move(waiting);
  if (response.kind == Response::Kind::cancelled) {
    json::Object notice;
    notice["requestId"] = handle->id;
    notice["reason"] = "Host cancelled";
    (void)target.session->notify("notifications/cancelled", std::move(notice));
    co_return uncertain(code::kOutcomeUnknown);
  }
  co_return map_response(response);
}

}  // namespace kovra::tools_mcp
