#pragma once
// The parts of an https address this library writes itself: the path and query as the URL
// Standard serializes them, and the application/x-www-form-urlencoded decoding of query names.

#include <string>
#include <string_view>

namespace kovra::studio_connections {

// The path (dot segments removed, "/" when empty) and the query ("?" and its text, when present)
// of a special URL, percent-encoded as the URL Standard's serializer does; the fragment is left out,
// as it is never sent. `text` is the whole address as the core wrote it.
std::string path_and_query(std::string_view text);

// The query text between "?" and "#", or nothing.
std::string_view query_of(std::string_view serialized);

}  // namespace kovra::studio_connections
