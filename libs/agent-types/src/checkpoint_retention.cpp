// The retention record's JSON form. An archived observation is a two-element array
// [sequence, digest]: read strictly, so a malformed pair makes the whole checkpoint unreadable.

#include "kovra/agent_types/checkpoint_retention.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<std::pair<std::int64_t, std::string>> {
  using T = std::pair<std::int64_t, std::string>;
  static constexpr std::string_view expected = "a tuple of size 2";
  static Result<void> read(Node& n, T& out, const Path& at) {
    if (n.type != Node::Type::array) return invalid_type(n, expected, at);
    if (n.items.size() != 2) return detail::invalid_length(n.items.size(), "tuple", 2, at);
    KOVRA_TRY_VOID(Codec<std::int64_t>::read(n.items[0], out.first, at.element(0)));
    return Codec<std::string>::read(n.items[1], out.second, at.element(1));
  }
  static void write(Writer& w, const T& v) {
    w.raw('[');
    Codec<std::int64_t>::write(w, v.first);
    w.raw(',');
    Codec<std::string>::write(w, v.second);
    w.raw(']');
  }
  static Value to_value(const T& v) { return Array{Codec<std::int64_t>::to_value(v.first), Value(v.second)}; }
};

template <>
struct Codec<agent_types::CheckpointRetention> : Record<agent_types::CheckpointRetention> {
  using T = agent_types::CheckpointRetention;
  static constexpr std::string_view name = "CheckpointRetention";
  static constexpr auto fields() {
    return std::make_tuple(required("version", &T::version), required("projection_hash", &T::projection_hash),
                           required("archived_observations", &T::archived_observations));
  }
};

}  // namespace kovra::json

namespace kovra::agent_types {

Result<CheckpointRetention> CheckpointRetention::from_json(std::string_view text) {
  return json::read_text<CheckpointRetention>(text);
}
Result<CheckpointRetention> CheckpointRetention::from_value(const json::Value& value) {
  return json::read_value<CheckpointRetention>(value);
}
void CheckpointRetention::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string CheckpointRetention::to_json() const { return json::to_text(*this); }
json::Value CheckpointRetention::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_types
