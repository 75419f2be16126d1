// The written form of remembered approvals (one member order whether written as a value or text),
// and what approving a call remembers of its needs.

#include "kovra/runtime/store/remembered.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::runtime::store {

// One need of a call as its action description lists it: no target means the call acts on nothing
// an approval could name.
struct Need {
  std::optional<RememberedTarget> target;
  protocol::StepGroup group = protocol::StepGroup::navigate;
  std::optional<std::string> label;
};

}  // namespace kovra::runtime::store

namespace kovra::json {

template <>
struct Codec<runtime::store::RememberedTarget> : Record<runtime::store::RememberedTarget> {
  using T = runtime::store::RememberedTarget;
  static constexpr std::string_view name = "RememberedTarget";
  static constexpr auto fields() { return std::make_tuple(required("kind", &T::kind), required("id", &T::id)); }
};

template <>
struct Codec<runtime::store::Remembered> : Record<runtime::store::Remembered> {
  using T = runtime::store::Remembered;
  static constexpr std::string_view name = "Remembered";
  static constexpr auto fields() {
    return std::make_tuple(required("target", &T::target), required("group", &T::group),
                           required("label", &T::label));
  }
};

template <>
struct Codec<runtime::store::Need> : Record<runtime::store::Need> {
  using T = runtime::store::Need;
  static constexpr std::string_view name = "Need";
  static constexpr auto fields() {
    return std::make_tuple(optional("target", &T::target), required("group", &T::group),
                           optional("label", &T::label));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::store {

json::Value Remembered::to_value() const { return json::to_json_value(*this); }
void Remembered::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
Result<Remembered> Remembered::from_value(const json::Value& value) { return json::read_value<Remembered>(value); }

bool same_approval(const Remembered& a, const Remembered& b) {
  return a.target.kind == b.target.kind && a.target.id == b.target.id && a.group == b.group;
}

std::optional<std::vector<Remembered>> remembered_from_needs(const json::Value& action) {
  const auto* object = action.if_object();
  const auto* listed = object != nullptr ? object->if_contains("needs") : nullptr;
  if (listed == nullptr) return std::nullopt;
  auto needs = json::read_value<std::vector<Need>>(*listed);
  if (!needs) return std::nullopt;
  std::vector<Remembered> out;
  for (auto& need : *needs) {
    if (!need.target) return std::nullopt;
    out.push_back(Remembered{std::move(*need.target), need.group, need.label.value_or("")});
  }
  return out;
}

std::string remembered_text(const std::vector<Remembered>& entries) { return json::to_text(entries); }

Result<std::vector<Remembered>> remembered_from_text(std::string_view text) {
  return json::read_text<std::vector<Remembered>>(text);
}

}  // namespace kovra::runtime::store
