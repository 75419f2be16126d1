// Reading a core's outside request from the params of `kovra/connections/fetch`.

#include "kovra/studio_connections/fetch_request.hpp"

#include <array>

namespace kovra::studio_connections {
namespace {

// Reads JSON params into a FetchRequest, with read_member shared by both accepted shapes. A
// member's index in this list ties them together: an object's names are looked up to get it, an
// array's positions are it, and read_member switches on it. Reordering the list means changing
// that switch and the required-member check too.
constexpr std::array<std::string_view, 5> kMembers = {"connection", "url", "method", "headers", "body"};

// One member by its place in kMembers; false when its JSON type is wrong.
bool read_member(FetchRequest& out, std::size_t place, const json::Value& value) {
  switch (place) {
    case 0:
    case 1:
    case 2: {
      if (!value.is_string()) return false;
      std::string text(value.get_string());
      (place == 0 ? out.connection : place == 1 ? out.url : out.method) = std::move(text);
      return true;
    }
    case 3: {
      if (!value.is_object()) return false;
      for (const auto& [name, header] : value.get_object()) {
        if (!header.is_string()) return false;
        // Names are compared by exact bytes, so two spellings that differ in case stay separate
        // headers.
        out.headers.insert_or_assign(std::string(name), std::string(header.get_string()));
      }
      return true;
    }
    default:
      // Place 4, the body, is the one member that accepts null; it then stays unset, unlike an
      // empty string, which sets an empty body.
      if (value.is_null()) return true;
      if (!value.is_string()) return false;
      out.body = std::string(value.get_string());
      return true;
  }
}

Result<FetchRequest> from_object(const json::Object& object) {
  FetchRequest out;
  bool seen[kMembers.size()] = {};
  for (const auto& [name, value] : object) {
    std::size_t place = 0;
    while (place < kMembers.size() && kMembers[place] != std::string_view(name)) ++place;
    // The order matters: the unknown-name test keeps `seen` from being indexed past its end, and a
    // repeated member is refused before it can overwrite the first.
    if (place == kMembers.size() || seen[place] || !read_member(out, place, value)) {
      return Error::coded(kRequestInvalid);
    }
    seen[place] = true;
  }
  // Checks presence only, so an empty connection or url string passes here.
  if (!seen[0] || !seen[1]) return Error::coded(kRequestInvalid);
  return out;
}

Result<FetchRequest> from_array(const json::Array& array) {
  // The minimum of two guarantees connection and url; with exactly two values the method stays
  // "GET", without headers or body.
  if (array.size() < 2 || array.size() > kMembers.size()) return Error::coded(kRequestInvalid);
  FetchRequest out;
  for (std::size_t place = 0; place < array.size(); ++place) {
    if (!read_member(out, place, array[place])) return Error::coded(kRequestInvalid);
  }
  return out;
}

}  // namespace

Result<FetchRequest> FetchRequest::from_value(const json::Value& params) {
  if (params.is_object()) return from_object(params.get_object());
  if (params.is_array()) return from_array(params.get_array());
  return Error::coded(kRequestInvalid);
}

}  // namespace kovra::studio_connections
