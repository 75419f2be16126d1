// Streamed tool-call previews.

#include "kovra/agent_model/composing.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::agent_model::composing {

namespace {

json::Object members_object(const PartialObject::Members& members) {
  json::Object out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.insert_or_assign(key, value);
  return out;
}

// The string members of an object chunk, each cut to the preview length.
json::Object string_members(const json::Object& chunk) {
  json::Object out;
  for (const auto& member : chunk) {
    if (!member.value().is_string()) continue;
    const std::string_view text(member.value().get_string());
    out.insert_or_assign(member.key(), text.substr(0, unicode::prefix_bytes(text, kPreviewChars)));
  }
  return out;
}

}  // namespace

std::optional<Preview> Composing::chunk(std::string_view id, std::string_view name, const json::Value& arguments) {
  std::size_t index = calls_.size();
  if (!id.empty()) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].id == id) {
        index = i;
        break;
      }
    }
  }
  if (index == calls_.size()) calls_.push_back(Call{std::string(id), {}, {}, std::nullopt, {}, false});
  Call& call = calls_[index];
  const bool renamed = !name.empty() && name != call.name;
  if (renamed) call.name.assign(name);

  json::Object map;
  if (arguments.is_string()) {
    const std::string_view s(arguments.get_string());
    if (s.size() >= call.arguments.size() && s.substr(0, call.arguments.size()) == call.arguments) {
      call.arguments.append(s.substr(call.arguments.size()));  // the whole text so far
    } else {
      call.arguments.append(s);  // a delta
    }
    const bool changed = call.reader.advance(call.arguments);
    // An unchanged reader gives the preview it gave last time: skip rebuilding it, which would
    // cost the size of the arguments on every piece.
    if (!changed && !renamed && call.last && call.last_from_reader) return std::nullopt;
    map = members_object(call.reader.members());
  } else if (arguments.is_object()) {
    map = string_members(arguments.get_object());
  }
  if (call.name.empty()) return std::nullopt;

  json::Object preview;
  preview.reserve(2);
  preview.emplace("name", call.name);
  preview.emplace("arguments", std::move(map));
  json::Value value(std::move(preview));
  if (call.last && *call.last == value) return std::nullopt;
  call.last = value;
  call.last_from_reader = arguments.is_string();
  return Preview{index, std::move(value)};
}

}  // namespace kovra::agent_model::composing
