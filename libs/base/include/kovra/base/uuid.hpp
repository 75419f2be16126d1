#pragma once
// Random identifiers: version 4 UUIDs in their lower-case text form, drawn from the system's entropy
// source. Every id the runtime makes up (streams, events, invocations, files) comes from here, and
// every id it takes in is checked here.

#include <string>
#include <string_view>

namespace kovra::uuid {

// A fresh version 4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). A system without any entropy
// source cannot name anything soundly, so the process stops with a message then.
std::string v4();

// Whether `text` is a UUID in its hyphenated text form (8-4-4-4-12 hexadecimal digits, either case).
bool is_uuid(std::string_view text);

}  // namespace kovra::uuid
