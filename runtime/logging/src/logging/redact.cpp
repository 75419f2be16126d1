// Redaction of secrets in free texts.
//
// Besides `name=value` pieces, three forms the piece-by-piece rule misses are caught: a secret
// name whose value comes after a space (`"token": "v"`, `password = x`) and a secret query
// parameter inside a URL (`https://h/?api_key=v`).

#include "kovra/runtime/logging/redact.hpp"

#include <array>
#include <vector>

#include "kovra/base/ascii.hpp"

namespace kovra::runtime::logging {
namespace {

constexpr std::array<std::string_view, 10> kSecretNameEnds = {
    "key", "token", "secret", "password", "passwd", "authorization", "cookie", "bearer", "ticket", "signature",
};

// Prefixes of well-known credentials: model provider secret keys, GitHub tokens, Slack tokens,
// AWS access key ids and the base64 opening of a JSON object (JSON Web Tokens).
constexpr std::array<std::string_view, 9> kCredentialPrefixes = {
    "sk-", "sk_", "ghp_", "gho_", "github_pat_", "xoxb-", "xoxp-", "AKIA", "eyJ",
};

constexpr std::string_view kRedacted = "[redacted]";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_token_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

template <class Keep>
std::string_view trim_by(std::string_view text, Keep keep) {
  while (!text.empty() && !keep(text.front())) text.remove_prefix(1);
  while (!text.empty() && !keep(text.back())) text.remove_suffix(1);
  return text;
}

bool is_secret_name(std::string_view name) {
  std::string test = ascii::to_lower(trim_by(name, is_alnum));
  for (auto end : kSecretNameEnds) {
    if (test.size() >= end.size() && test.compare(test.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

bool looks_like_credential(std::string_view piece) {
  std::string_view token = trim_by(piece, is_token_char);
  if (token.size() >= 16) {
    for (auto prefix : kCredentialPrefixes) {
      if (token.starts_with(prefix)) return true;
    }
  }
  if (token.size() < 32) return false;
  bool digit = false;
  bool letter = false;
  for (char c : token) {
    if (!is_token_char(c)) return false;
    if (c >= '0' && c <= '9') digit = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  return digit && letter;
}

// `name=value` or `name:value` with a secret name; `rest_of_piece` gets what follows the
// separator. A URL's query (`?a=1&api_key=v`) is searched for secret parameters too.
bool redact_assignment(std::string_view piece, std::string& out) {
  std::size_t sep = piece.find_first_of(":=");
  if (sep == std::string_view::npos || sep + 1 == piece.size()) return false;
  std::string_view name = piece.substr(0, sep);
  if (is_secret_name(name)) {
    out.append(name);
    out.push_back('=');
    out.append(kRedacted);
    return true;
  }
  // Query parameters: every `&name=value` or `?name=value` after the first '?'.
  std::size_t query = piece.find('?');
  if (query == std::string_view::npos) return false;
  std::string rebuilt(piece.substr(0, query));
  bool changed = false;
  std::size_t at = query;
  while (at < piece.size()) {
    char lead = piece[at];
    std::size_t next = piece.find('&', at + 1);
    std::string_view param =
        piece.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    rebuilt.push_back(lead);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_secret_name(param.substr(0, eq))) {
      rebuilt.append(param.substr(0, eq));
      rebuilt.push_back('=');
      rebuilt.append(kRedacted);
      changed = true;
    } else {
      rebuilt.append(param);
    }
    if (next == std::string_view::npos) break;
    at = next;
  }
  if (!changed) return false;
  out.append(rebuilt);
  return true;
}

// A secret name whose separator ends the piece (`"token":`, `password`, followed by `=`): the
// value comes in a later piece.
bool announces_value(std::string_view piece, std::string_view next) {
  if (!piece.empty() && (piece.back() == ':' || piece.back() == '=')) {
    return is_secret_name(piece.substr(0, piece.size() - 1));
  }
  return (next == "=" || next == ":") && is_secret_name(piece);
}

}  // namespace

std::string redact(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    pieces.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  std::string out;
  out.reserve(text.size());
  bool carry = false;      // the next piece is the value after "Basic" or "Bearer"
  bool value_next = false; // the next non-separator piece is a secret's value
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(' ');
    std::string_view piece = pieces[i];
    std::string_view next = i + 1 < pieces.size() ? pieces[i + 1] : std::string_view();
    if (carry) {
      out.append(kRedacted);
      carry = false;
      continue;
    }
    std::string low = ascii::to_lower(piece);
    if (low == "basic" || low == "bearer") {
      out.append(piece);
      carry = true;
      value_next = false;
      continue;
    }
    if (value_next && !piece.empty() && piece != "=" && piece != ":") {
      out.append(kRedacted);
      value_next = false;
      continue;
    }
    if (redact_assignment(piece, out)) continue;
    if (!value_next && announces_value(piece, next)) {
      out.append(piece);
      value_next = true;
      continue;
    }
    if (looks_like_credential(piece)) {
      out.append(kRedacted);
      continue;
    }
    out.append(piece);
  }
  return out;
}

}  // namespace kovra::runtime::logging
