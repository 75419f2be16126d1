// Absolute web addresses as browsers read them: the scheme and the authority only. Hosts of the
// special schemes go through the domain-to-ASCII mapping (UTS #46, ICU), the IPv4 number forms and
// the IPv6 shortest form, so an origin compares equal exactly when a browser would say so.

#include "kovra/tools_common/web_url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <unicode/uidna.h>

#include "kovra/base/ascii.hpp"
#include "kovra/base/hosts.hpp"

namespace kovra::tools_common::web {
namespace {

// Reads an absolute URL into scheme, host, port, path and marks for credentials, query and
// fragment, with this one code for its failures. parse() cleans the text, checks the scheme, cuts
// out the authority and then splits off userinfo and port before it looks at the host. For special
// schemes, special_host chooses between IPv6, IPv4 and a domain. Url::origin() only joins the
// parts, so it relies on parse() having normalised the host and dropped the default port.
constexpr std::string_view kInvalid = "url_invalid";

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a lower-case scheme. The answer decides whether a backslash counts as a slash and
// whether the host is normalised at all.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A broken escape such as "%4" or "%zz" stays as
    // written, and its '%' is later refused by forbidden_domain_char.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = ascii::hex_value(text[i + 1]);
      const int lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Domain to ASCII with the URL Standard's flags: hyphen and length checks off, bidi and joiner
// checks on, nontransitional processing.
Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status), &uidna_close);
  if (U_FAILURE(status) || !idna) return Error::coded(kInvalid, "invalid international domain name");
  // A first guess at the size; the overflow branch below repeats the call when it is too small.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU functions return at once when handed a failing status, so it must be reset before the
    // second call. After an overflow, length holds the size that is needed.
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
  }
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Name errors are reported in info.errors while status still shows success, so both have to be
  // tested. The masked ones are the length, hyphen and empty-label checks.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
    return Error::coded(kInvalid, "invalid international domain name");
  }
  // The buffer was filled to its full size beforehand, so it is cut to the bytes really written.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Applied after percent-decoding, where an escape could otherwise bring a delimiter into the host:
// "a%2Fb" decodes to "a/b" and is refused.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Whether the host's last label is a number (decimal, or "0x" hexadecimal), so that the host must
// read as an IPv4 address.
bool ends_in_number(std::string_view host) {
  // One trailing dot does not change the answer, so "1.2.3.4." still counts as numeric.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  // Without a dot rfind returns npos, and npos + 1 wraps to 0, so the whole host is taken as the
  // last label.
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // all_of is true for an empty range, so a bare "0x" counts as a number too.
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return ascii::hex_value(c) >= 0; });
  }
  return false;
}

Result<std::string> ipv4_host(std::string_view host) {
  const auto address = hosts::read_ipv4(host, hosts::Ipv4Form::url);
  // A host that ends in a number but does not read as an address is an error. It never falls back
  // to being a domain.
  if (!address) return Error::coded(kInvalid, "invalid IPv4 address");
  return hosts::dotted_ipv4(*address);
}

// The shortest form: lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces written as "::".
Result<std::string> ipv6(std::string_view inside) {
  auto parsed = boost::urls::grammar::parse(inside, boost::urls::ipv6_address_rule);
  if (!parsed) return Error::coded(kInvalid, "invalid IPv6 address");
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> pieces{};
  // Joins two bytes in network order: 0x20 and 0x01 give 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // 8 stands for "no run found" and matches no index below. Starting the length at 1 means a
  // single zero piece is not shortened, and the strict comparison keeps the first of two equally
  // long runs.
  std::size_t best = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    // When piece i is not zero, j has not moved, so the loop must step on by one or it would never
    // end.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written one colon, so only a run at the start writes
      // both. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5: the text is "2001:db8:",
      // gains ":", and i jumps to 7 for the final "1".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char buf[8];
    auto end = std::to_chars(buf, buf + sizeof buf, pieces[i], 16).ptr;
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A domain taken as written: only ASCII, lower-cased.
Result<std::string> ascii_domain(std::string domain) {
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // The test sees decoded bytes, so "%C3%A9" is refused just like the letter it stands for.
    if (u >= 0x80) return Error::coded(kInvalid, "invalid international domain name");
    if (forbidden_domain_char(u)) return Error::coded(kInvalid, "invalid domain character");
    c = ascii::to_lower(c);
  }
  return domain;
}

Result<std::string> special_host(std::string_view text, Domains domains) {
  if (text.empty()) return Error::coded(kInvalid, "empty host");
  if (text.front() == '[') {
    // A lone "[" fails here, so the subtraction below cannot wrap. "[]" passes on an empty text,
    // which the IPv6 parser refuses.
    if (text.back() != ']') return Error::coded(kInvalid, "invalid IPv6 address");
    return ipv6(text.substr(1, text.size() - 2));
  }
  std::string decoded = percent_decode(text);
  std::string domain;
  if (domains == Domains::ascii_only) {
    KOVRA_TRY(domain, ascii_domain(std::move(decoded)));
  } else {
    KOVRA_TRY(domain, domain_to_ascii(decoded));
    // The mapping drops some characters, such as the soft hyphen, so text that was not empty can
    // still end up empty.
    if (domain.empty()) return Error::coded(kInvalid, "empty host");
    for (char c : domain) {
      if (forbidden_domain_char(static_cast<unsigned char>(c))) {
        return Error::coded(kInvalid, "invalid domain character");
      }
    }
  }
  // Must follow the mapping, which turns full-width digits into ASCII ones; tested earlier, such a
  // host would be taken for a domain.
  if (ends_in_number(domain)) return ipv4_host(domain);
  return domain;
}

Result<std::optional<std::uint16_t>> port_of(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>();
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return Error::coded(kInvalid, "invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking inside the loop keeps value at 655359 or less (65535 * 10 + 9), so no length of
    // digits can overflow it. Leading zeros are accepted: "0080" is 80.
    if (value > 65535) return Error::coded(kInvalid, "invalid port number");
  }
  if (default_port(scheme) == value) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

bool single_dot(std::string_view segment) { return segment == "." || ascii::to_lower(segment) == "%2e"; }

// Dots count in their percent-encoded form too, in either letter case, so "%2E." also climbs one
// level.
bool double_dot(std::string_view segment) {
  const std::string lower = ascii::to_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The URL Standard's path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?', '`',
// '{', '}' and every byte past '~'.
void append_path_byte(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  // '%' is not in this set, so escapes already in the path stay as they are and are not encoded
  // twice.
  constexpr std::string_view kEncoded = " \"#<>?`{}";
  if (byte >= 0x20 && byte <= 0x7e && kEncoded.find(c) == std::string_view::npos) {
    out += c;
    return;
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high half of the byte comes first: 0xC3 is written as "%C3".
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

// The path of a special URL from the text after its authority (up to any "?" or "#").
std::string special_path(std::string_view raw) {
  std::vector<std::string> segments;
  // The first separator is dropped because the join below writes a "/" before each segment.
  if (!raw.empty() && (raw.front() == '/' || raw.front() == '\\')) raw.remove_prefix(1);
  // Even empty text makes one pass and adds an empty segment, which gives "/". Empty segments in
  // the middle are kept, so "/a//b" stays as it is.
  for (;;) {
    std::size_t end = 0;
    while (end < raw.size() && raw[end] != '/' && raw[end] != '\\') ++end;
    const std::string_view segment = raw.substr(0, end);
    const bool last = end == raw.size();
    if (double_dot(segment)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty segment behind, so the path ends in a slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (char c : segment) append_path_byte(encoded, c);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    raw.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> Url::origin() const {
  if (!host || scheme == "file" || !special(scheme)) return std::nullopt;
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

Result<Url> parse(std::string_view raw, Domains domains) {
  // rest and the views cut from it point into this local string, so whatever the Url keeps must be
  // copied out.
  const std::string text = cleaned(raw);
  std::size_t colon = 0;
  if (text.empty() || !ascii_alpha(text[0])) return Error::coded(kInvalid, "relative URL without a base");
  while (colon < text.size() && text[colon] != ':') {
    const char c = text[colon];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return Error::coded(kInvalid, "relative URL without a base");
    }
    ++colon;
  }
  if (colon == text.size()) return Error::coded(kInvalid, "relative URL without a base");
  Url url;
  // Lower-cased first, since special() and default_port() compare with lower-case names.
  for (std::size_t i = 0; i < colon; ++i) url.scheme += ascii::to_lower(text[i]);
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // An authority ends before the first "?" or "#", so these are the query's and fragment's marks.
  const std::size_t fragment = rest.find('#');
  url.fragment = fragment != std::string_view::npos;
  url.query = rest.substr(0, fragment).find('?') != std::string_view::npos;
  const bool is_special = special(url.scheme);
  auto slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };
  if (is_special && url.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    return url;  // no authority
  }
  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (is_special && url.scheme != "file") {
    const std::string_view after = rest.substr(end);
    url.path = special_path(after.substr(0, after.find_first_of("?#")));
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, split);
    const std::string_view password = split == std::string_view::npos ? std::string_view() : userinfo.substr(split + 1);
    url.credentials = !user.empty() || !password.empty();
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets are handled first, because the colons inside an IPv6 address would otherwise be taken
  // for the start of a port.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Error::coded(kInvalid, "invalid IPv6 address");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error::coded(kInvalid, "invalid IPv6 address");
    if (!after.empty()) port = after.substr(1);
    host = host.substr(0, close + 1);
  } else if (const auto c = host.find(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  // Hosts of other schemes are kept as written, with no case change or validation, and may be
  // empty.
  if (!is_special) {
    url.host = std::string(host);
    KOVRA_TRY(url.port, port_of(port, url.scheme));
    return url;
  }
  if (url.scheme == "file" && host.empty()) return url;
  KOVRA_TRY(std::string serialized, special_host(host, domains));
  url.host = std::move(serialized);
  KOVRA_TRY(url.port, port_of(port, url.scheme));
  return url;
}

// Trims control characters and spaces at both ends, then drops tabs and line breaks anywhere, so a
// scheme split by a newline still reads as one word. Spaces inside stay. Without the unsigned
// casts, bytes from 0x80 up would be negative where char is signed and would be trimmed as well.
std::string cleaned(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  }
  return out;
}

}  // namespace kovra::tools_common::web
