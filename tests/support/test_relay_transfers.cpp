// The relay's answers to a host's transfers: the attachments a controller staged for it (record,
// content, the notice that it was imported) and the resources the relay still lacks (the pending
// list, and the upload that takes one off it). The request checks ran before any of this.

#include <string_view>
#include <vector>

#include "support/test_relay_state.hpp"

namespace kovra::testing::relay_detail {
namespace transfer_detail {

// Splits a path below "/remote/" into segments and uses them twice: transfer_route picks a route
// by their number, words and method, and transfer_answer_locked splits the path again to read the
// ids by position. That second step checks no bounds, so a request's route must be the one
// transfer_route gave for its path. The answers read and change the shared State, so the caller
// holds its lock throughout. Segments are views into the path, which must outlive them.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  // remove_prefix checks no length, so the path must already be known to start with the prefix.
  path.remove_prefix(std::string_view("/remote/").size());
  while (!path.empty()) {
    const auto slash = path.find('/');
    // On the last segment find gives npos and substr takes the rest. "a//b" yields an empty middle
    // segment, but a trailing slash adds none.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

RouteAnswer not_found() { return RouteAnswer{404, R"({"detail":{"code":"remote_not_found"}})"}; }

// The pointer leads into state.attachments, so it holds only while that vector is left unchanged.
RelayAttachment* attachment_of(State& state, std::string_view id) {
  for (auto& attachment : state.attachments) {
    if (attachment.id == id) return &attachment;
  }
  return nullptr;
}

RouteAnswer attachment_answer(State& state, const RelayRequest& request, std::string_view id) {
  RelayAttachment* attachment = attachment_of(state, id);
  if (attachment == nullptr) return not_found();
  switch (request.route) {
    case RelayRoute::attachment_record: return RouteAnswer{200, json::to_string(attachment->record)};
    case RelayRoute::attachment_download:
      // A record can exist without content; its download then answers 404 just as an unknown id
      // does.
      if (!attachment->content) return not_found();
      return RouteAnswer{200, *attachment->content, "application/octet-stream"};
    case RelayRoute::attachment_imported:
      // This edits the stored record, so later record requests show the new status. A record that
      // is not an object stays as it is and still gets 200.
      if (auto* record = attachment->record.if_object()) (*record)["status"] = "imported";
      return RouteAnswer{200, "{}"};
    default: return not_found();
  }
}

// The upload of a resource takes it off the pending list.
RouteAnswer resource_uploaded(State& state, const std::vector<std::string_view>& parts) {
  // An item goes only when both its conversation and its resource id match; the host in parts[1]
  // is not compared. Items without string ids stay, and an upload that matches nothing still
  // answers 200.
  json::Array kept;
  for (const auto& item : state.pending_resources) {
    const auto* conversation = json::member(item, "conversation_id");
    const auto* id = json::member(item, "id");
    const auto is = [](const json::Value* value, std::string_view text) {
      return value != nullptr && value->is_string() && value->get_string() == text;
    };
    if (!is(conversation, parts[3]) || !is(id, parts[5])) kept.push_back(item);
  }
  state.pending_resources = std::move(kept);
  return RouteAnswer{200, "{}"};
}

}  // namespace transfer_detail

RelayRoute transfer_route(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/remote/";
  if (!path.starts_with(kPrefix)) return RelayRoute::other;
  const auto parts = transfer_detail::parts_of(path);
  // Without this check "attachments//content" would pass with an empty id.
  for (const auto part : parts) {
    if (part.empty()) return RelayRoute::other;
  }
  const auto n = parts.size();
  if (n == 2 && parts[0] == "resources" && parts[1] == "pending" && method == "GET") {
    return RelayRoute::pending_resources;
  }
  if (parts.empty()) return RelayRoute::other;
  if (parts[0] == "attachments") {
    if (n == 2 && method == "GET") return RelayRoute::attachment_record;
    if (n == 3 && parts[2] == "content" && method == "GET") return RelayRoute::attachment_download;
    if (n == 3 && parts[2] == "imported" && method == "POST") return RelayRoute::attachment_imported;
    return RelayRoute::other;
  }
  // "hosts/h/conversations/c/resources/r/content" has seven parts, which puts the conversation at
  // 3 and the resource at 5, where resource_uploaded reads them.
  if (n == 7 && parts[0] == "hosts" && parts[2] == "conversations" && parts[4] == "resources" &&
      parts[6] == "content" && method == "PUT") {
    return RelayRoute::resource_upload;
  }
  return RelayRoute::other;
}

RouteAnswer transfer_answer_locked(State& state, const RelayRequest& request) {
  using namespace transfer_detail;
  const auto parts = parts_of(request.path);
  switch (request.route) {
    case RelayRoute::attachment_record:
    case RelayRoute::attachment_download:
    case RelayRoute::attachment_imported: return attachment_answer(state, request, parts[1]);
    case RelayRoute::pending_resources: {
      json::Object reply;
      reply["items"] = state.pending_resources;
      return RouteAnswer{200, json::to_string(reply)};
    }
    case RelayRoute::resource_upload: return resource_uploaded(state, parts);
    default: return not_found();
  }
}

}  // namespace kovra::testing::relay_detail
