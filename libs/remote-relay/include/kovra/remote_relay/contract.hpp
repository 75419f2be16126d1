#pragma once
// The "Remote v1" contract: the JSON Schema document the runtime, the relay service and the
// account's other devices share for everything that crosses the relay. Every value taken from the
// relay is checked against one of its types before it is acted on.

#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::remote_relay {

inline constexpr std::string_view kProtocolUnsupported = "remote_protocol_unsupported";
inline constexpr std::string_view kIdentifierInvalid = "remote_identifier_invalid";

// The document's text, as compiled in.
std::string_view contract_text();
// The document, parsed once.
const json::Value& contract();

// Checks `value` against the type `type` of the document's `$defs` (draft 2020-12, formats not
// asserted). Each type compiles once, and checks then run on any thread. Failures:
// "remote_protocol_unsupported" for a value the type refuses; the compiler's message for a name the
// document does not hold (every time it is asked).
Result<void> validate_contract(std::string_view type, const json::Value& value);

// Whether `text` is 36 bytes, each a hyphen, a decimal digit or a letter a to f in either case, in
// any arrangement (the relay's identifiers are not required to be UUIDs).
bool is_remote_id(std::string_view text);

// A copy of the identifier `value`, a string passing is_remote_id; else "remote_identifier_invalid".
Result<std::string> parse_remote_id(const json::Value& value);

}  // namespace kovra::remote_relay
