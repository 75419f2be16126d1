/*
 * Gives ToolFault, ToolExecution and ToolResult their JSON form through one table of fields per
 * type. Each conversion method below hands its object or input to a shared json helper, so a field
 * is added or renamed in the table and not in the methods. The tables nest: a result holds an
 * execution, which may hold a fault. The specializations must stay above the methods, because C++
 * requires them to be declared before their first use.
 */
#include "kovra/agent_core/tool_result.hpp"

#include "kovra/agent_types/run_input_codecs.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_core::ToolFault> : Record<agent_core::ToolFault> {
  using T = agent_core::ToolFault;
  static constexpr std::string_view name = "ToolFault";
  static constexpr auto fields() {
    return std::make_tuple(required("code", &T::code), required("source", &T::source), required("phase", &T::phase));
  }
};

template <>
struct Codec<agent_core::ToolExecution> : Record<agent_core::ToolExecution> {
  using T = agent_core::ToolExecution;
  static constexpr std::string_view name = "ToolExecution";
  static constexpr auto fields() {
    // The unary plus turns the captureless lambda into a plain function pointer, so the field's
    // type does not depend on a unique closure type.
    return std::make_tuple(
        required("dispatch", &T::dispatch), required("verification", &T::verification), omit_absent("fault", &T::fault),
        defaulted("preconditions", &T::preconditions).skip_when(+[](const std::vector<std::string>& p) {
          return p.empty();
        }));
  }
};

template <>
struct Codec<agent_core::ToolResult> : Record<agent_core::ToolResult> {
  using T = agent_core::ToolResult;
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields() {
    // Images carry a skip test for the empty list, while evidence has none; the two are declared
    // differently on purpose of output, so keep them apart when editing.
    return std::make_tuple(omit_absent("execution", &T::execution), required("outcome", &T::outcome),
                           required("data", &T::data), defaulted("evidence", &T::evidence),
                           defaulted("images", &T::images).skip_when(+[](const std::vector<agent_types::ToolImage>& i) {
                             return i.empty();
                           }));
  }
};

}  // namespace kovra::json

namespace kovra::agent_core {

Result<ToolExecution> ToolExecution::from_value(const json::Value& value) {
  return json::read_value<ToolExecution>(value);
}

json::Value ToolExecution::to_value() const { return json::to_json_value(*this); }

Result<ToolResult> ToolResult::from_json(std::string_view text) { return json::read_text<ToolResult>(text); }

Result<ToolResult> ToolResult::from_value(const json::Value& value) { return json::read_value<ToolResult>(value); }

void ToolResult::to_json(json::Sink& sink) const { json::write_text(sink, *this); }

std::string ToolResult::to_json() const { return json::to_text(*this); }

json::Value ToolResult::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_core
