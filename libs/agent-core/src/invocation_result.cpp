#include "kovra/agent_core/invocation_result.hpp"

#include "kovra/agent_types/run_input_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

using agent_core::invocation::Outcome;
using agent_core::invocation::ToolExecution;
using agent_core::invocation::ToolFault;
using agent_core::invocation::ToolResult;

template <>
struct Codec<Outcome> {
  static constexpr std::string_view expected = "a variant name";
  static Result<void> read(Node& n, Outcome& out, const Path& at) {
    auto names = agent_core::invocation::kOutcomeNames;
    const std::string* text = nullptr;
    if (n.type == Node::Type::string) {
      text = &n.str;
    } else if (n.type == Node::Type::object && n.members.size() == 1 &&
               n.members[0].value.type == Node::Type::null) {
      text = &n.members[0].key;
    } else {
      return invalid_type(n, expected, at);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) {
        out = static_cast<Outcome>(i);
        return ok();
      }
    }
    return unknown_variant(*text, names, at);
  }
  static void write(Writer& w, Outcome v) { w.string(agent_core::invocation::name(v)); }
  static Value to_value(Outcome v) {
    auto text = agent_core::invocation::name(v);
    return Value(boost::json::string_view(text.data(), text.size()));
  }
};

template <>
struct Codec<ToolFault> : Record<ToolFault> {
  using T = ToolFault;
  static constexpr std::string_view name = "ToolFault";
  static constexpr auto fields() {
    return std::make_tuple(required("code", &T::code), required("source", &T::source),
                           required("phase", &T::phase));
  }
};

template <>
struct Codec<ToolExecution> : Record<ToolExecution> {
  using T = ToolExecution;
  static constexpr std::string_view name = "ToolExecution";
  static constexpr auto fields() {
    return std::make_tuple(required("dispatch", &T::dispatch), required("verification", &T::verification),
                           omit_absent("fault", &T::fault),
                           defaulted("preconditions", &T::preconditions)
                               .skip_when(+[](const std::vector<std::string>& v) { return v.empty(); }));
  }
};

template <>
struct Codec<ToolResult> : Record<ToolResult> {
  using T = ToolResult;
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields() {
    return std::make_tuple(omit_absent("execution", &T::execution), required("outcome", &T::outcome),
                           defaulted("data", &T::data), defaulted("evidence", &T::evidence),
                           defaulted("images", &T::images)
                               .skip_when(+[](const std::vector<agent_types::ToolImage>& v) { return v.empty(); }));
  }
};

}  // namespace kovra::json

namespace kovra::agent_core::invocation {

Result<Outcome> outcome_from_value(const json::Value& value) { return json::read_value<Outcome>(value); }

Result<ToolExecution> ToolExecution::from_value(const json::Value& value) {
  return json::read_value<ToolExecution>(value);
}
json::Value ToolExecution::to_value() const { return json::to_json_value(*this); }

Result<ToolResult> ToolResult::from_json(std::string_view text) { return json::read_text<ToolResult>(text); }
Result<ToolResult> ToolResult::from_value(const json::Value& value) { return json::read_value<ToolResult>(value); }
void ToolResult::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
std::string ToolResult::to_json() const { return json::to_text(*this); }
json::Value ToolResult::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_core::invocation
