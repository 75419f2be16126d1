// Form encoding of the OAuth requests and reading of form-encoded answers.

#include <map>

#include "kovra/base/ascii.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"
#include "oauth_text.hpp"

namespace kovra::studio_oauth {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append_form_encoded(out, name);
    out.push_back('=');
    append_form_encoded(out, value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = ascii::hex_value(text[i + 1]);
      const int low = ascii::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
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
    const auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Result<json::Value> read_form_response(std::string_view body) {
  if (!unicode::is_valid_utf8(body)) return Error::coded("studio_oauth_token_invalid");
  json::Object members;
  for (auto& [name, value] : form_pairs(body)) members.insert_or_assign(name, json::String(value));
  return json::Value(std::move(members));
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, unicode::prefix_bytes(text, n)));
}

}  // namespace kovra::studio_oauth
