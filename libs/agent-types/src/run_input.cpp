#include "kovra/agent_types/run_input.hpp"

#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/agent_types/run_input_codecs.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types {

namespace {

bool supported_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

bool lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<void> InputImage::validate() const {
  if (!supported_mime(mime) || !lower_hex_digest(sha256)) return Error::coded(kInputImageInvalid);
  return ok();
}

Result<void> RunInput::validate_input() const {
  if (images.empty() && unicode::is_blank(prompt)) return Error::coded("empty_prompt", kEmptyPrompt);
  if (images.size() > kMaxImages) return Error::coded(kInputTooManyImages);
  for (const auto& image : images) KOVRA_TRY_VOID(image.validate());
  return ok();
}

Result<Grant> Grant::from_json(std::string_view text) { return json::read_text<Grant>(text); }
Result<Grant> Grant::from_value(const json::Value& value) { return json::read_value<Grant>(value); }
void Grant::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
json::Value Grant::to_value() const { return json::to_json_value(*this); }

json::Value Grant::without_scope(const std::vector<std::string_view>& names) const {
  json::Value copy = scope;
  if (auto* object = copy.if_object()) {
    // object::erase moves the last member into the gap; the described order depends on it.
    for (auto name : names) object->erase(boost::json::string_view(name.data(), name.size()));
  }
  json::Object out;
  out.reserve(3);
  out.emplace("revision", json::uint_value(revision));
  out.emplace("principal", boost::json::string_view(principal.data(), principal.size()));
  out.emplace("scope", std::move(copy));
  return out;
}

Result<void> ToolImage::validate() const {
  if (!supported_mime(mime) || data.empty() || data.size() > kMaxDataBytes)
    return Error::coded("tool_image_invalid", kToolImageInvalid);
  return base64::check_strict(data);
}

context::Message ToolImage::message() const {
  context::Message m;
  m.role = "user";
  m.parts.emplace_back(context::Part::Text{std::string(kCaption)});
  m.parts.emplace_back(context::Part::Image{mime, data});
  return m;
}

context::Message ToolImage::message_for_call(std::string call_id) const {
  context::Message m = message();
  m.observation_for = std::move(call_id);
  return m;
}

context::Message ToolImage::reference(std::string call_id, std::string blob_id) const {
  context::Message m = message_for_call(std::move(call_id));
  m.parts[1] = context::Part::ImageAttachment{mime, data.sha256_hex(), std::move(blob_id)};
  return m;
}

void ToolImage::normalize_caption(context::Message& message) {
  if (!message.observation_for || message.parts.size() != 2) return;
  auto* text = message.parts[0].get<context::Part::Text>();
  if (text == nullptr || text->text != kFormerCaption) return;
  const auto& image = message.parts[1];
  if (image.get<context::Part::Image>() == nullptr && image.get<context::Part::ImageAttachment>() == nullptr &&
      image.get<context::Part::ImageReference>() == nullptr)
    return;
  text->text = std::string(kCaption);
}

}  // namespace kovra::agent_types
