// What the wire codecs share.

#include "kovra/agent_model/codec.hpp"

#include <charconv>

#include "codec_internal.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/base/json_codec.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_model::codec {

// Holds what the protocol codecs have in common: request body writing, tool argument parsing,
// failure frames and the choice of codec. An encoder puts placeholders from BodyBinaries::slot
// into its JSON tree, merges the caller's extra members, and calls write last, which splices the
// large payloads into the text. On the reading side, ChunkStream::open handles what comes first in
// a chunk frame: errors, the Start event and the response id.
std::string compact(const json::Value& value) { return json::to_string(value); }

BodyBinaries::BodyBinaries() : marker_("binary-" + uuid::v4() + "-") {}

// The placeholder ends in the slot's index, so the first call gives a marker ending in "-0". It
// has to be placed as a whole JSON string value for write to find it.
json::Value BodyBinaries::slot(std::string prefix, SharedText data) {
  slots_.push_back(Slot{std::move(prefix), std::move(data)});
  return json::Value(json::String(marker_ + std::to_string(slots_.size() - 1)));
}

std::string BodyBinaries::write(const json::Value& body) const {
  std::string text = compact(body);
  if (slots_.empty()) return text;
  std::size_t size = text.size();
  // Escaping can lengthen the text, so this is an estimate to limit reallocations, not a bound.
  for (const auto& s : slots_) size += s.prefix.size() + s.data.size();
  std::string out;
  out.reserve(size);
  const std::string opening = '"' + marker_;
  std::size_t from = 0;
  // The search runs over the serialized text and never over out, so spliced payloads are not
  // scanned for markers.
  for (std::size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, from)) {
    const char* digits = text.data() + at + opening.size();
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits, text.data() + text.size(), index);
    if (ec != std::errc() || index >= slots_.size() || *end != '"') break;  // placeholders are always whole
    out.append(text, from, at - from);
    {
      json::Writer w(out);
      w.raw('"');
      w.escaped(slots_[index].prefix);
      json::write_escaped(w, slots_[index].data);
      w.raw('"');
    }
    // Continues after the closing quote of the placeholder, since the quotes around the payload
    // were written above.
    from = static_cast<std::size_t>(end - text.data()) + 1;
  }
  out.append(text, from);
  return out;
}

// Replaces top-level members whole, without merging nested objects: an extra "thinking" object
// takes the place of the codec's own.
void merge_extra(json::Object& body, const json::Object& extra) {
  for (const auto& member : extra) body.insert_or_assign(member.key(), member.value());
}

// Empty text means a call without arguments and gives {}. Text that does not parse, such as {"a":
// cut short, is kept as a JSON string so nothing is lost.
json::Value arguments_from_text(std::string_view text) {
  if (text.empty()) return json::Object{};
  auto parsed = json::parse(text);
  if (parsed) return std::move(parsed).value();
  return json::Value(json::String(text.data(), text.size()));
}

Error frame_failure(std::string_view provider, const json::Value& frame, bool saw_frames) {
  auto found = failure::ProtocolFailure::from_frame(provider, frame, saw_frames);
  if (!found) found = failure::ProtocolFailure::from_response(provider, std::nullopt, frame, saw_frames);
  return failure::hosted_failure(std::move(*found));
}

Result<void> ChunkStream::open(const json::Value& frame, std::string_view id_member,
                               std::vector<chat::StreamEvent>& out) {
  // Tested before Start is emitted, so a stream that opens with an error yields no Start event.
  if (const auto* error = member(frame, "error"); error && error->is_object()) {
    return frame_failure(provider, frame, saw_output);
  }
  if (!started) {
    started = true;
    out.push_back(chat::Start{});
  }
  if (const std::string_view id = text_of(member(frame, id_member)); !id.empty()) response_id = std::string(id);
  return ok();
}

std::unique_ptr<Codec> make(AdapterKind kind, std::string provider) {
  switch (kind) {
    case AdapterKind::openai_resp: return make_responses(std::move(provider));
    case AdapterKind::anthropic: return make_anthropic(std::move(provider));
    case AdapterKind::gemini: return make_gemini(std::move(provider));
    default: return make_chat_completions(kind, std::move(provider));
  }
}

}  // namespace kovra::agent_model::codec
