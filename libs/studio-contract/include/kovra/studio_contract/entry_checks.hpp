#pragma once
// Checks on the entries of four text lists of a Studio manifest (skill folders, locales, and the
// host names and OAuth scopes of a connection). Each adds its keywords to one entry schema, in the
// way every field limit is turned into schema keywords: a length limit only where the schema
// accepts strings, a pattern likewise. A boolean entry schema is left as it is.

#include "kovra/base/json.hpp"

namespace kovra::studio_contract {

using EntryCheck = void (*)(json::Value& entry_schema);

// 1 to 16 "/"-separated segments of [A-Za-z0-9._@-], none empty and none beginning with ".".
void skill_path_check(json::Value& entry_schema);
// Two or three lower-case letters, optionally "-" and two upper-case letters.
void locale_check(json::Value& entry_schema);
// A lower-case DNS name of two or more labels, at most 253 characters.
void host_name_check(json::Value& entry_schema);
// An OAuth scope token: 1 to 256 printable ASCII characters without space, '"' and '\'.
void scope_token_check(json::Value& entry_schema);

// Applies a check to the `items` of a list's schema, when the list's schema is an object whose
// `items` is a schema (an object or a boolean).
void check_items(json::Value& list_schema, EntryCheck check);

}  // namespace kovra::studio_contract
