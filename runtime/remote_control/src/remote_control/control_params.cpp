// The params of `remote.control` and the reading rules of its value members.

#include "kovra/runtime/remote_control/control_params.hpp"

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/remote_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"

namespace kovra::runtime::remote_control {

// Turns the params of `remote.control` into an action and an object, and gives the actions shared
// readers for that object's members. Decoding comes first: an absent or null `value` leaves the
// object empty, so the readers can work on it without a special case. The text and flag readers
// fall back to a default on a missing or mistyped member, while the identifier reader fails. The
// query builder and the preference helpers work on their own inputs.
Result<ControlRequest> decode_params(const json::Value& params) {
  // The record reader lets an array leave its optional tail off; this method wants both elements.
  if (params.is_array() && params.get_array().size() != 2) {
    return rpc::params_invalid(Error::coded("json", "the array form holds the action and the value"));
  }
  auto read = protocol::read_record<protocol::RemoteControlParams>(params);
  if (!read) return rpc::params_invalid(read.error());
  ControlRequest request{read->action, {}};
  if (read->value && !read->value->is_null()) {
    if (!read->value->is_object()) return rpc::params_invalid(Error::coded("json", "value is not an object"));
    request.value = std::move(read->value->as_object());
  }
  return request;
}

// The enum value is the index into the name table, so enumerators and names must stay in the same
// order.
std::string_view action_name(protocol::RemoteControlAction action) {
  return protocol::kRemoteControlActionNames[static_cast<std::size_t>(action)];
}

std::string text_member(const json::Object& value, std::string_view name) {
  const auto* found = value.if_contains(name);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : std::string();
}

bool flag_member(const json::Object& value, std::string_view name) {
  const auto* found = value.if_contains(name);
  return found != nullptr && found->is_bool() && found->get_bool();
}

std::optional<std::string> cursor_member(const json::Object& value, std::string_view name) {
  const auto* found = value.if_contains(name);
  if (found == nullptr || found->is_null()) return std::nullopt;
  // A string cursor keeps its JSON quotes: the text abc comes out as five characters, the number
  // 12 as two.
  return json::to_string(*found);
}

Result<std::string> identifier_member(const json::Object& value, std::string_view name) {
  const auto* found = value.if_contains(name);
  return remote_relay::parse_remote_id(found != nullptr ? *found : json::Value(nullptr));
}

std::string attachment_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "a/b.txt/" ends up as "b.txt", while "/" is stripped to nothing and "x/.." leaves "..", so
  // both give "file".
  if (last.empty() || last == "." || last == ".." || !unicode::is_valid_utf8(last)) return "file";
  return std::string(last);
}

bool has_member(const json::Object& value, std::string_view name) {
  const auto* found = value.if_contains(name);
  return found != nullptr && !found->is_null();
}

std::string query_string(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, text] : pairs) {
    // Testing the output is enough to spot the first pair, since each pair adds at least its "=":
    // two wholly empty pairs give "=&=".
    if (!out.empty()) out += '&';
    form_urlencoded::append_encoded(out, name);
    out += '=';
    form_urlencoded::append_encoded(out, text);
  }
  return out;
}

bool is_local_host(const json::Value& value) { return value.is_string() && value.get_string() == "local"; }

json::Value preferences_or_default(std::optional<json::Value> stored) {
  // Only presence counts: a stored JSON null is handed back as null and does not become the
  // default.
  if (stored) return std::move(*stored);
  return json::Object{{"last_host", "local"}};
}

}  // namespace kovra::runtime::remote_control
