// The walk state of a JSON Schema evaluation and the text of its messages.

#include "json_schema_walk.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::json_schema::walk {

std::string_view view(const json::String& s) { return std::string_view(s.data(), s.size()); }

// The length limit applies to the serialized text, with its quotes and escapes, so a string that
// is cut loses its closing quote and ends in the three dots.
std::string render(const json::Value& v) {
  std::string text;
  if (const auto* s = v.if_string(); s != nullptr && s->size() > 400) {
    // A long text (an image's base64, say) is cut before it is written.
    std::string_view head = view(*s).substr(0, unicode::prefix_bytes(view(*s), 200));
    text = json::to_string(json::Value(json::String(head)));
  } else {
    text = json::to_string(v);
  }
  std::size_t keep = unicode::prefix_bytes(text, 100);
  if (keep < text.size()) {
    text.resize(keep);
    text += "...";
  }
  return text;
}

std::string quote(std::string_view s) { return render(json::Value(json::String(s))); }

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string unexpected_list(const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) list += ", ";
    list += quote(names[i]);
  }
  list += names.size() == 1 ? " was unexpected" : " were unexpected";
  return list;
}

// The links run from the innermost step up to the root, so they are collected first and written in
// reverse. Key "items" followed by index 2 gives "/items/2"; a null path gives the empty pointer,
// the whole value.
std::string instance_location(const InstancePath* path) {
  std::vector<const InstancePath*> chain;
  for (; path != nullptr; path = path->up) chain.push_back(path);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->is_index ? std::to_string((*it)->index) : escape_pointer_segment((*it)->key);
  }
  return out;
}

// Replaces the part of the location that leads to the last target by the place of the "$ref"
// itself, which is resolved the same way through the outer frames. With a target at "#/$defs/a"
// reached from "#/properties/x/$ref", "#/$defs/a/type" becomes "#/properties/x/$ref/type".
std::string keyword_location(const std::string& absolute, const RefFrame* frame) {
  if (frame == nullptr) return absolute;
  const std::string& base = frame->target->location;
  // A location outside the target cannot be rewritten and stays absolute.
  if (absolute.compare(0, base.size(), base) != 0) return absolute;
  return keyword_location(detail::keyword_location(*frame->node, *frame->ref), frame->up) +
         absolute.substr(base.size());
}

}  // namespace kovra::json_schema::walk
