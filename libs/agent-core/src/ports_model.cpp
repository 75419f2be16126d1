#include "kovra/agent_core/ports_model.hpp"

#include "kovra/agent_types/hosted_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_core::ports::ModelEvent> {
  static constexpr std::string_view expected = "internally tagged enum ModelEvent";
  static Result<void> read(Node& n, agent_core::ports::ModelEvent& out, const Path& at);
  static void write(Writer& w, const agent_core::ports::ModelEvent& v);
  static Value to_value(const agent_core::ports::ModelEvent& v);
};

namespace {

using agent_core::ports::ModelEvent;

constexpr auto event_fields(const ModelEvent::TextDelta*) {
  return std::make_tuple(required("text", &ModelEvent::TextDelta::text));
}
constexpr auto event_fields(const ModelEvent::HostedActivity*) {
  return std::make_tuple(required("activity", &ModelEvent::HostedActivity::activity));
}
constexpr auto event_fields(const ModelEvent::Citation*) {
  return std::make_tuple(required("citation", &ModelEvent::Citation::citation));
}
constexpr auto event_fields(const ModelEvent::ResponseAudit*) {
  using A = ModelEvent::ResponseAudit;
  return std::make_tuple(required("provider", &A::provider), required("transcript", &A::transcript));
}
constexpr auto event_fields(const ModelEvent::ToolDelta*) {
  using A = ModelEvent::ToolDelta;
  return std::make_tuple(required("index", &A::index), required("data", &A::data));
}
constexpr auto event_fields(const ModelEvent::ResponseIdentity*) {
  using A = ModelEvent::ResponseIdentity;
  return std::make_tuple(required("provider", &A::provider), required("response_id", &A::response_id));
}

constexpr std::array<std::string_view, 6> kAltNames = {"TextDelta",     "HostedActivity", "Citation",
                                                       "ResponseAudit", "ToolDelta",      "ResponseIdentity"};

std::optional<std::size_t> kind_index(std::string_view kind) {
  for (std::size_t i = 0; i < ModelEvent::kinds.size(); ++i) {
    if (ModelEvent::kinds[i] == kind) return i;
  }
  return std::nullopt;
}

template <std::size_t... I>
Result<void> read_alternative(std::size_t index, Node& n, ModelEvent& out, const Path& at, bool array_form,
                              std::index_sequence<I...>) {
  Result<void> r;
  (void)((index == I ? (r = [&] {
            using Alt = std::variant_alternative_t<I, ModelEvent::Variant>;
            Alt alt{};
            auto res = array_form ? read_fields(n, alt, event_fields(&alt), kAltNames[I], at, {}, {}, 1)
                                  : read_fields(n, alt, event_fields(&alt), kAltNames[I], at, {}, "kind");
            if (res) out.value = std::move(alt);
            return res;
          }(), true)
                     : false) ||
         ...);
  return r;
}

}  // namespace

Result<void> Codec<ModelEvent>::read(Node& n, ModelEvent& out, const Path& at) {
  constexpr auto seq = std::make_index_sequence<std::variant_size_v<ModelEvent::Variant>>{};
  Node* kind = nullptr;
  Path kind_at = at;
  bool array_form = false;
  if (n.type == Node::Type::object) {
    for (auto& m : n.members) {
      if (m.key != "kind") continue;
      if (kind != nullptr) return detail::duplicate_field("kind", at);
      kind = &m.value;
    }
    if (kind == nullptr) return detail::missing_field("kind", at);
    kind_at = at.member("kind");
  } else if (n.type == Node::Type::array) {
    if (n.items.empty()) return read_error(at, "invalid length 0, expected tag of internally tagged enum ModelEvent");
    kind = &n.items.front();
    kind_at = at.element(0);
    array_form = true;
  } else {
    return invalid_type(n, expected, at);
  }
  if (kind->type != Node::Type::string) return invalid_type(*kind, "a variant name", kind_at);
  auto index = kind_index(kind->str);
  if (!index) return unknown_variant(kind->str, ModelEvent::kinds, kind_at);
  return read_alternative(*index, n, out, at, array_form, seq);
}

void Codec<ModelEvent>::write(Writer& w, const ModelEvent& v) {
  std::visit(
      [&](const auto& alt) {
        w.raw(std::string_view("{\"kind\":"));
        w.string(v.kind());
        write_fields(w, alt, event_fields(&alt), true);
        w.raw('}');
      },
      v.value);
}

Value Codec<ModelEvent>::to_value(const ModelEvent& v) {
  Object o;
  o.emplace("kind", boost::json::string_view(v.kind().data(), v.kind().size()));
  std::visit([&](const auto& alt) { fields_to_object(o, alt, event_fields(&alt)); }, v.value);
  return o;
}

}  // namespace kovra::json

namespace kovra::agent_core::ports {

Result<ModelEvent> ModelEvent::from_json(std::string_view text) { return json::read_text<ModelEvent>(text); }

Result<ModelEvent> ModelEvent::from_value(const json::Value& value) { return json::read_value<ModelEvent>(value); }

void ModelEvent::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

std::string ModelEvent::to_json() const { return json::to_text(*this); }

json::Value ModelEvent::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_core::ports
