// The relay's answers to a controller: the account's overview, a host's capabilities, its
// conversations and their snapshots, commands and their receipts, attachments staged for a host,
// resources staged from a conversation (prepare, status, preview, content) and the controllers of
// a device. What a test put is served; what it did not is a 404, as the relay answers an unknown
// host or conversation. The request checks (bearer, signature, nonce) ran before any of this.

#include <string_view>
#include <vector>

#include "support/test_relay_state.hpp"

namespace kovra::testing::relay_detail {
namespace controller_detail {

// Cuts the path at each '/', so "hosts/h1/overview" gives three parts. Two slashes in a row give
// an empty part, but one trailing slash adds none, because the loop ends once nothing is left. The
// parts are views into the caller's text, which has to outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

RouteAnswer not_found() { return RouteAnswer{404, R"({"detail":{"code":"remote_not_found"}})"}; }

RouteAnswer json_answer(const json::Value& value) { return RouteAnswer{200, json::to_string(value)}; }

RouteAnswer found_or_404(const json::Value* value) { return value != nullptr ? json_answer(*value) : not_found(); }

// Gives a pointer into the map instead of a copy, with null for an absent key. It is good only
// while the entry stays in place, so it is used up under the same lock that guards the map.
template <class Map, class Key>
const json::Value* find(const Map& map, const Key& key) {
  const auto at = map.find(key);
  return at == map.end() ? nullptr : &at->second;
}

// The resource a .../resources/{r}[/...] path names, when it belongs to that host and conversation.
const RelayResource* resource_of(const State& state, const std::vector<std::string_view>& parts) {
  // Reading parts[5] relies on controller_route, which names a resource route only for a path of
  // six or seven parts.
  const auto at = state.resources.find(std::string(parts[5]));
  if (at == state.resources.end()) return nullptr;
  // A resource that exists under another host or conversation gets the same 404 as an unknown one,
  // so the answer does not tell the two apart.
  if (at->second.host_id != parts[1] || at->second.conversation_id != parts[3]) return nullptr;
  return &at->second;
}

// Looks the resource up once ahead of the switch, so the four resource routes share the same
// ownership check.
RouteAnswer resource_answer(State& state, const RelayRequest& request, const std::vector<std::string_view>& parts) {
  const RelayResource* resource = resource_of(state, parts);
  if (resource == nullptr) return not_found();
  switch (request.route) {
    // Prepare changes nothing here: the status route goes on reporting whatever the test stored in
    // the resource.
    case RelayRoute::resource_prepare: return RouteAnswer{200, "{}"};
    case RelayRoute::resource_status: {
      json::Object reply;
      reply["resource"] = resource->record;
      reply["status"] = resource->status;
      return json_answer(reply);
    }
    case RelayRoute::resource_preview:
      // The preview is optional, and a resource without one answers 404 although its status and
      // content can be fetched.
      return resource->preview ? json_answer(*resource->preview) : not_found();
    case RelayRoute::resource_content:
      return RouteAnswer{200, resource->content, "application/octet-stream"};
    default: return not_found();
  }
}

// First half of an upload: the posted JSON record is kept under a new id, with the content left
// unset until attachment_content receives the bytes for that id.
RouteAnswer stage_attachment(State& state, const RelayRequest& request) {
  auto record = json::parse(request.body);
  if (!record || !record->is_object()) return RouteAnswer{400, R"({"detail":{"code":"remote_request_invalid"}})"};
  RelayAttachment attachment{random_uuid(), std::move(*record), std::nullopt};
  json::Object reply;
  // The id has to be copied into the reply before the next line moves the attachment away.
  reply["id"] = attachment.id;
  state.attachments.push_back(std::move(attachment));
  return json_answer(reply);
}

// Stores the raw body without parsing it. A second upload to the same id replaces the first, and
// an id that stage_attachment did not hand out is a 404.
RouteAnswer attachment_content(State& state, std::string_view id, const RelayRequest& request) {
  for (auto& attachment : state.attachments) {
    if (attachment.id != id) continue;
    attachment.content = request.body;
    return RouteAnswer{200, "{}"};
  }
  return not_found();
}

// Accepts any body that parses as JSON and answers with a receipt at once; no command is carried
// out, so result and error are null.
RouteAnswer post_command(State& state, std::string_view host, const RelayRequest& request) {
  auto command = json::parse(request.body);
  if (!command) return RouteAnswer{400, R"({"detail":{"code":"remote_request_invalid"}})"};
  // Recorded before the id is looked at, so a command without an id, or one that is no object,
  // still shows up in the list.
  state.commands.push_back(*command);
  json::Object receipt;
  const auto* id = command->is_object() ? command->as_object().if_contains("id") : nullptr;
  receipt["command_id"] = id != nullptr ? *id : json::Value(nullptr);
  receipt["status"] = "accepted";
  receipt["result"] = nullptr;
  receipt["error"] = nullptr;
  // Only a string id can be asked for later, as the receipt route looks up the host and id taken
  // from its path. Posting the same id again for a host replaces the receipt, while the command
  // list holds both.
  if (id != nullptr && id->is_string()) state.receipts[{std::string(host), std::string(id->as_string())}] = receipt;
  return json_answer(receipt);
}

// Notes the change as text and alters no device. A DELETE of devices/d1/controllers/c1 is stored
// as "DELETE d1/c1".
RouteAnswer controller_change(State& state, const RelayRequest& request, const std::vector<std::string_view>& parts) {
  const std::string device(parts[1]);
  if (!state.devices.contains(device)) return not_found();
  state.controller_changes.push_back(request.method + " " + device + "/" + std::string(parts[3]));
  return RouteAnswer{200, "{}"};
}

}  // namespace controller_detail

json::Value empty_overview() {
  json::Object page;
  page["items"] = json::Array{};
  page["next_cursor"] = nullptr;
  page["cursors"] = json::Object{};
  page["indexing"] = false;
  return page;
}

// Chooses the route from the number of parts and their fixed words. A known path with the wrong
// method is also other. controller_answer_locked indexes the parts without checking, so the counts
// tested here are what keeps those reads in range.
RelayRoute controller_route(std::string_view method, std::string_view path) {
  using controller_detail::segments;
  constexpr std::string_view kPrefix = "/remote/";
  if (!path.starts_with(kPrefix)) return RelayRoute::other;
  const auto parts = segments(path.substr(kPrefix.size()));
  const auto n = parts.size();
  if (n == 0) return RelayRoute::other;
  // An empty part would otherwise pass as an id: "hosts//capabilities" has three parts and would
  // name a host with no name.
  for (const auto part : parts) {
    if (part.empty()) return RelayRoute::other;
  }
  if (parts[0] == "overview" && n == 1) return method == "GET" ? RelayRoute::overview : RelayRoute::other;
  if (parts[0] == "attachments") {
    if (n == 1 && method == "POST") return RelayRoute::attachment;
    if (n == 3 && parts[2] == "content" && method == "PUT") return RelayRoute::attachment_content;
    return RelayRoute::other;
  }
  if (parts[0] == "devices" && n == 4 && parts[2] == "controllers") {
    if (method == "DELETE") return RelayRoute::unlink_controller;
    if (method == "PUT") return RelayRoute::restore_controller;
    return RelayRoute::other;
  }
  // Three parts is the least a host path can have, and the tests below read parts[2] on the
  // strength of it.
  if (parts[0] != "hosts" || n < 3) return RelayRoute::other;
  if (n == 3 && parts[2] == "capabilities" && method == "GET") return RelayRoute::capabilities;
  if (parts[2] == "commands") {
    if (n == 3 && method == "POST") return RelayRoute::command;
    if (n == 4 && method == "GET") return RelayRoute::receipt;
    return RelayRoute::other;
  }
  if (parts[2] != "conversations") return RelayRoute::other;
  if (n == 3) return method == "GET" ? RelayRoute::conversations : RelayRoute::other;
  if (n == 4) return method == "GET" ? RelayRoute::conversation : RelayRoute::other;
  // Six parts are hosts/h/conversations/c/resources/r, which asks for the status; a seventh names
  // the action.
  if (parts[4] != "resources" || n < 6 || n > 7) return RelayRoute::other;
  if (n == 6) return method == "GET" ? RelayRoute::resource_status : RelayRoute::other;
  if (parts[6] == "prepare" && method == "POST") return RelayRoute::resource_prepare;
  if (parts[6] == "preview" && method == "GET") return RelayRoute::resource_preview;
  if (parts[6] == "content" && method == "GET") return RelayRoute::resource_content;
  return RelayRoute::other;
}

// The caller holds the state's lock, as the helpers read and change the maps directly.
// request.route must have been derived from this same path, since it decides which parts are read.
RouteAnswer controller_answer_locked(State& state, const RelayRequest& request) {
  using namespace controller_detail;
  const auto parts = segments(std::string_view(request.path).substr(std::string_view("/remote/").size()));
  switch (request.route) {
    case RelayRoute::overview: return json_answer(state.overview);
    case RelayRoute::capabilities: return found_or_404(find(state.capabilities, std::string(parts[1])));
    case RelayRoute::conversations: return found_or_404(find(state.conversation_pages, std::string(parts[1])));
    case RelayRoute::conversation:
      return found_or_404(find(state.snapshots, std::pair{std::string(parts[1]), std::string(parts[3])}));
    case RelayRoute::command: return post_command(state, parts[1], request);
    case RelayRoute::receipt:
      return found_or_404(find(state.receipts, std::pair{std::string(parts[1]), std::string(parts[3])}));
    case RelayRoute::attachment: return stage_attachment(state, request);
    case RelayRoute::attachment_content: return attachment_content(state, parts[1], request);
    case RelayRoute::resource_prepare:
    case RelayRoute::resource_status:
    case RelayRoute::resource_preview:
    case RelayRoute::resource_content: return resource_answer(state, request, parts);
    case RelayRoute::unlink_controller:
    case RelayRoute::restore_controller: return controller_change(state, request, parts);
    default: return not_found();
  }
}

}  // namespace kovra::testing::relay_detail
