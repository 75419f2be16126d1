#include "kovra/agent_types/context.hpp"

#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::context {

void ContextUsage::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

kovra::Result<std::size_t> Part::kind_of(std::string_view kind) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == kind) return i;
  }
  return json::unknown_variant(kind, kinds, json::Path{});
}

void Part::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

kovra::Result<Message> Message::from_json(std::string_view text) { return json::read_text<Message>(text); }

kovra::Result<Message> Message::from_value(const json::Value& value) { return json::read_value<Message>(value); }

void Message::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

json::Value Message::to_value() const { return json::to_json_value(*this); }

Message Message::from_text(std::string role, std::string text) {
  Message m;
  m.role = std::move(role);
  m.parts.emplace_back(Part::Text{std::move(text)});
  return m;
}

Message Message::result(std::string call_id, json::Value result) {
  Message m;
  m.role = "tool";
  m.parts.emplace_back(Part::Result{std::move(call_id), std::move(result)});
  return m;
}

bool Message::has_content() const {
  for (const auto& part : parts) {
    if (const auto* text = part.get<Part::Text>()) {
      if (!unicode::is_blank(text->text)) return true;
    } else if (part.get<Part::Image>() != nullptr || part.get<Part::ImageAttachment>() != nullptr) {
      return true;
    }
  }
  return false;
}

std::string Message::text_content() const {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* text = part.get<Part::Text>()) {
      if (!first) out += '\n';
      first = false;
      out += text->text;
    }
  }
  return out;
}

}  // namespace kovra::agent_types::context
