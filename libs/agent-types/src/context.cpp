#include "kovra/agent_types/context.hpp"

#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::json {

namespace {

using agent_types::context::Part;

constexpr auto part_fields(const Part::Text*) { return std::make_tuple(required("text", &Part::Text::text)); }
constexpr auto part_fields(const Part::Image*) {
  return std::make_tuple(required("mime", &Part::Image::mime), required("data", &Part::Image::data));
}
constexpr auto part_fields(const Part::ImageAttachment*) {
  using A = Part::ImageAttachment;
  return std::make_tuple(required("mime", &A::mime), required("sha256", &A::sha256),
                         required("blob_id", &A::blob_id));
}
constexpr auto part_fields(const Part::ImageReference*) {
  using A = Part::ImageReference;
  return std::make_tuple(required("mime", &A::mime), required("sha256", &A::sha256));
}
constexpr auto part_fields(const Part::Call*) {
  using A = Part::Call;
  return std::make_tuple(required("id", &A::id), required("name", &A::name), required("args", &A::args),
                         optional("signature", &A::signature));
}
constexpr auto part_fields(const Part::Result*) {
  using A = Part::Result;
  return std::make_tuple(required("id", &A::id), required("value", &A::value));
}
constexpr auto part_fields(const Part::Provider*) {
  using A = Part::Provider;
  return std::make_tuple(required("provider", &A::provider), required("value", &A::value));
}

constexpr std::array<std::string_view, 7> kAltNames = {"Text",   "Image",  "ImageAttachment", "ImageReference",
                                                       "Call",   "Result", "Provider"};

template <std::size_t... I>
Result<void> read_alternative(std::size_t index, Node& n, Part& out, const Path& at, bool array_form,
                              std::index_sequence<I...>) {
  Result<void> r;
  (void)((index == I ? (r = [&] {
            using Alt = std::variant_alternative_t<I, Part::Variant>;
            Alt alt{};
            auto res = array_form ? read_fields(n, alt, part_fields(&alt), kAltNames[I], at, {}, {}, 1)
                                  : read_fields(n, alt, part_fields(&alt), kAltNames[I], at, {}, "kind");
            if (res) out.value = std::move(alt);
            return res;
          }(), true)
                     : false) ||
         ...);
  return r;
}

}  // namespace

Result<void> Codec<Part>::read(Node& n, Part& out, const Path& at) {
  constexpr auto seq = std::make_index_sequence<std::variant_size_v<Part::Variant>>{};
  if (n.type == Node::Type::object) {
    Node* kind = nullptr;
    for (auto& m : n.members) {
      if (m.key != "kind") continue;
      if (kind != nullptr) return detail::duplicate_field("kind", at);
      kind = &m.value;
    }
    if (kind == nullptr) return detail::missing_field("kind", at);
    Path kind_at = at.member("kind");
    if (kind->type != Node::Type::string) return invalid_type(*kind, "a variant name", kind_at);
    auto index = Part::kind_of(kind->str);
    if (!index) return unknown_variant(kind->str, Part::kinds, kind_at);
    return read_alternative(*index, n, out, at, false, seq);
  }
  if (n.type == Node::Type::array) {
    if (n.items.empty()) return read_error(at, "invalid length 0, expected tag of internally tagged enum Part");
    Node& kind = n.items.front();
    Path kind_at = at.element(0);
    if (kind.type != Node::Type::string) return invalid_type(kind, "a variant name", kind_at);
    auto index = Part::kind_of(kind.str);
    if (!index) return unknown_variant(kind.str, Part::kinds, kind_at);
    return read_alternative(*index, n, out, at, true, seq);
  }
  return invalid_type(n, expected, at);
}

void Codec<Part>::write(Writer& w, const Part& v) {
  std::visit(
      [&](const auto& alt) {
        w.raw(std::string_view("{\"kind\":"));
        w.string(v.kind());
        write_fields(w, alt, part_fields(&alt), true);
        w.raw('}');
      },
      v.value);
}

Value Codec<Part>::to_value(const Part& v) {
  Object o;
  o.emplace("kind", boost::json::string_view(v.kind().data(), v.kind().size()));
  std::visit([&](const auto& alt) { fields_to_object(o, alt, part_fields(&alt)); }, v.value);
  return o;
}

}  // namespace kovra::json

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
