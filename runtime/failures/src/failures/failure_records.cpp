// Failure records of the model port and their debug forms.

#include "kovra/runtime/failures/failure_records.hpp"

#include <utility>
#include <vector>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"

namespace kovra::runtime::failures {

namespace {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// Makes failure records with a kind, code, message and optional fields, and prints such records as
// debug text. debug_form recognises the kind and picks the matching printer. The printing is
// layered: quote_text, variant and optional_form render single values, structure joins them under
// a name, and provider_failure and model_failure fix the order of fields. Quoted text is escaped,
// so a line break inside a message does not break the debug line.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
        // negative there and be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// "rate_limited" -> "RateLimited".
std::string variant(std::string_view snake) {
  std::string out;
  // Starts true so that the first letter is raised as well as those after an underscore.
  bool upper = true;
  for (const char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only ASCII lower-case letters are raised. Another character passes unchanged but still uses
    // up the flag, so "v_2x" becomes "V2x".
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The caller's show function renders the value inside: a status of 429 gives Some(429), an empty
// optional gives None.
template <class T, class Show>
std::string optional_form(const std::optional<T>& value, Show show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

std::string structure(std::string_view name, const Fields& fields, bool alternate) {
  std::string out(name);
  // A record without fields prints as its bare name, with no braces.
  if (fields.empty()) return out;
  if (alternate) {
    out += " {\n";
    // In the alternate form each field, the last included, ends with a comma and a line break.
    for (const auto& [field, value] : fields) out += "    " + std::string(field) + ": " + value + ",\n";
    return out + "}";
  }
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The one-line form separates fields but adds nothing after the last, as in UserError { code:
    // "x", params: {} }.
    if (i > 0) out += ", ";
    out += std::string(fields[i].first) + ": " + fields[i].second;
  }
  return out + " }";
}

std::string provider_failure(const agent_model::failure::ProviderFailure& f, bool alternate) {
  namespace mf = agent_model::failure;
  const auto text = [](const std::string& s) { return quote_text(s); };
  const auto phase = [](mf::TimeoutPhase p) {
    // Any phase other than response_headers prints as Read.
    return std::string(p == mf::TimeoutPhase::response_headers ? "Headers" : "Read");
  };
  // The order of this list is the printed order. Field names are held as views, which is fine for
  // literals but would dangle for temporary strings.
  const Fields fields = {
      {"receipt_id", optional_form(f.receipt_id, text)},
      {"transport_timeout", optional_form(f.transport_timeout, phase)},
      {"kind", variant(mf::name(f.kind))},
      {"attempts", std::to_string(f.attempts)},
      {"request_id", optional_form(f.request_id, text)},
      {"message", quote_text(f.message)},
      {"status", optional_form(f.status, [](std::uint16_t s) { return std::to_string(s); })},
      {"code", optional_form(f.code, text)},
      {"error_type", optional_form(f.error_type, text)},
      {"issue", variant(mf::name(f.issue))},
  };
  return structure("ProviderFailure", fields, alternate);
}

std::string model_failure(const agent_core::failure::ModelFailure& f, bool alternate) {
  // Here the kind keeps its own spelling, without the conversion variant does for a provider
  // failure, and the diagnostic is printed as JSON without added quotes.
  const Fields fields = {
      {"kind", std::string(agent_core::failure::name(f.kind))},
      {"message", quote_text(f.message)},
      {"diagnostic", json::to_string(f.diagnostic)},
  };
  return structure("ModelFailure", fields, alternate);
}

}  // namespace

Error user_error(std::string_view code) {
  // The code is stored as the error's code, as its message and again in the fields, next to an
  // empty params object.
  json::Object fields;
  fields.emplace("code", code);
  fields.emplace("params", json::Object{});
  return agent_core::failure::make(kUserError, std::string(code), std::string(code), std::move(fields));
}

bool is_user_error(const Error& error, std::string_view code) {
  // Kind and code must both match, since an error of another kind could carry the same code.
  return agent_core::failure::is(error, kUserError) && error.code == code;
}

Error transport_error(std::string_view code, std::uint16_t status) {
  json::Object fields;
  // The status travels in the fields, where debug_form looks it up by this same key.
  fields.emplace("status", status);
  return agent_core::failure::make(kTransportError, std::string(code), std::string(code), std::move(fields));
}

Error remote_scope_denied(std::string_view text) {
  // The code is the same for each such failure; only the message varies.
  return agent_core::failure::make(kRemoteScopeDenied, "remote_scope_denied", std::string(text));
}

Error grant_changed() {
  return agent_core::failure::make(kGrantChanged, "grant_changed", std::string(kGrantChangedText));
}

std::string debug_form(const Error& error, bool alternate) {
  // The provider and model readers are tried before the plain kind checks; the first match decides
  // the form.
  if (auto provider = agent_model::failure::ProviderFailure::from_error(error)) {
    return provider_failure(*provider, alternate);
  }
  if (auto model = agent_core::failure::as_model_failure(error)) return model_failure(*model, alternate);
  if (agent_core::failure::is(error, kUserError)) {
    // The params are printed as a fixed {}, in line with the empty object user_error stores.
    const Fields fields = {{"code", quote_text(error.code)}, {"params", "{}"}};
    return structure(kUserError, fields, alternate);
  }
  if (agent_core::failure::is(error, kTransportError)) {
    const auto* status = agent_core::failure::field(error, "status");
    // A transport error built without a status field prints 0 here.
    const Fields fields = {{"code", quote_text(error.code)},
                           {"status", status != nullptr ? json::to_string(*status) : "0"}};
    return structure(kTransportError, fields, alternate);
  }
  if (agent_core::failure::is(error, kRemoteScopeDenied)) {
    // Appended piece by piece: g++ 12 at -O2 warns, wrongly, of the `+` chain's copies (-Warray-bounds).
    std::string out(kRemoteScopeDenied);
    // The alternate form puts the quoted text on its own line, indented by four spaces and
    // followed by a comma.
    out += alternate ? "(\n    " : "(";
    out += quote_text(error.message);
    out += alternate ? ",\n)" : ")";
    return out;
  }
  if (agent_core::failure::is(error, kGrantChanged)) return std::string(kGrantChanged);
  // For any other kind only the message is shown; its kind and code do not appear.
  return quote_text(error.message);
}

}  // namespace kovra::runtime::failures
