// What the wire codecs share.

#include "kovra/agent_model/codec.hpp"

#include "codec_internal.hpp"
#include "kovra/agent_model/failure.hpp"

namespace kovra::agent_model::codec {

std::string compact(const json::Value& value) { return json::to_string(value); }

void merge_extra(json::Object& body, const json::Object& extra) {
  for (const auto& member : extra) body.insert_or_assign(member.key(), member.value());
}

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

std::unique_ptr<Codec> make(AdapterKind kind, std::string provider) {
  switch (kind) {
    case AdapterKind::openai_resp: return make_responses(std::move(provider));
    case AdapterKind::anthropic: return make_anthropic(std::move(provider));
    case AdapterKind::gemini: return make_gemini(std::move(provider));
    default: return make_chat_completions(kind, std::move(provider));
  }
}

}  // namespace kovra::agent_model::codec
