// Form encoding of the OAuth requests and reading of form-encoded answers.

#include <map>

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"
#include "oauth_text.hpp"

namespace kovra::studio_oauth {

// Writes and reads form-encoded text for the OAuth requests, the callback query and token answers.
// form_encode joins encoded pairs, and form_pairs takes such text apart again with form_decode.
// read_form_response builds a JSON object from those pairs, so a form answer can be handled like a
// JSON one.
std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    form_urlencoded::append_encoded(out, name);
    out.push_back('=');
    form_urlencoded::append_encoded(out, value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out = form_urlencoded::decoded(text);
  if (unicode::is_valid_utf8(out)) return out;
  // Decoded bytes that are not UTF-8 read as replacement characters, as a browser reads them.
  std::string lossy;
  for (std::size_t i = 0; i < out.size();) unicode::append(lossy, unicode::next(out, i));
  return lossy;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::map<std::string, std::string> last;
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Split before decoding, so an encoded separator stays in its text: "a%3Db=c" gives "a=b" and
    // "c". "x=1=2" has the value "1=2", and "flag" has an empty one.
    const auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<json::Value> read_form_response(std::string_view body) {
  // Raw bytes that are not UTF-8 refuse the answer, whereas invalid bytes behind percent escapes
  // become replacement characters in form_decode.
  if (!unicode::is_valid_utf8(body)) return Error::coded("studio_oauth_token_invalid");
  json::Object members;
  // The last of repeated names wins. Values are stored as strings, which is why expires_in also
  // accepts text.
  for (auto& [name, value] : form_pairs(body)) members.insert_or_assign(name, json::String(value));
  return json::Value(std::move(members));
}

std::string first_chars(std::string_view text, std::size_t n) {
  // prefix_bytes turns a character count into a byte length, so the cut does not fall inside a
  // character.
  return std::string(text.substr(0, unicode::prefix_bytes(text, n)));
}

}  // namespace kovra::studio_oauth
