#pragma once
// The application/x-www-form-urlencoded byte forms of the URL standard: what a form body, a query
// pair or an OAuth request carries. The serializer keeps ASCII letters, digits, "*", "-", "." and
// "_", writes a space as "+" and every other byte as "%" and two upper-case hex digits; the decoder
// reads "+" as a space and "%XX" as its byte, and leaves a "%" without two hex digits as it is.

#include <string>
#include <string_view>

namespace kovra::form_urlencoded {

void append_encoded(std::string& out, std::string_view bytes);
std::string encoded(std::string_view bytes);
// The decoded bytes, which need not be UTF-8.
std::string decoded(std::string_view text);

}  // namespace kovra::form_urlencoded
