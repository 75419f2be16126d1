#pragma once
// Reading and writing the protocol's records. A request's params are read once the request has
// passed the schema check: by member name in any order; an undeclared member, a missing required
// member or a member of the wrong type is refused; an optional member may be absent or null; a
// choice is read by its exact name; integers keep their record's width and are never read from a
// number with a fraction or an exponent. The reader adds no length, pattern or range limit: those
// are the schema's, so a record that arrives by another road gets only these rules.
//
// Every record of the protocol headers (run_params.hpp, conversation_params.hpp, ...) has these
// entry points; a failure is the reader's error (code "json") naming the record as "struct <Name>".

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::protocol {

template <class T>
Result<T> read_record(const json::Value& value);
// The same rules over JSON text; a member named twice is refused.
template <class T>
Result<T> read_record_text(std::string_view text);
// Compact text, members in declared order.
template <class T>
std::string record_text(const T& record);
template <class T>
json::Value record_value(const T& record);

}  // namespace kovra::runtime::protocol
