// Building what leaves for one relay request: target, headers, body bytes and deadline.

#include <string>

#include "kovra/remote_relay/signed_request.hpp"

namespace kovra::remote_relay {
namespace {

// Turns a SignedRequest into the HttpRequest that goes on the wire. prepare_request fills in the
// target, body, deadline and the two common headers, and add_signature then appends four X-Remote
// headers when signing is asked for. The body must be in place before signing, because the signed
// text carries its hash. The signature covers request.path as given, while the target carries its
// percent-encoded form.
constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_c0_or_above_ascii(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The URL standard's path percent-encode set (the fragment set plus "#", "?", "{", "}").
bool in_path_set(unsigned char c) {
  return is_c0_or_above_ascii(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

// The special-query percent-encode set.
bool in_query_set(unsigned char c) {
  return is_c0_or_above_ascii(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

template <class InSet>
void append_encoded(std::string& out, std::string_view text, InSet in_set) {
  for (const char ch : text) {
    // A plain char may be negative, which would upset the range tests and the kHex index. The
    // bytes C3 and A9 of a two-byte UTF-8 letter come out as %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    // The URL parser drops tabs and line breaks wherever they stand.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!in_set(c)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
}

std::optional<std::string> body_bytes(const SignedRequest& request) {
  if (const auto* value = std::get_if<json::Value>(&request.body)) return json::to_string(*value);
  if (const auto* bytes = std::get_if<Bytes>(&request.body)) return bytes->data;
  // No value means no body at all; add_signature signs that as an empty one.
  return std::nullopt;
}

Result<void> add_signature(HttpRequest& out, const SignedRequest& request, const DeviceKey& key,
                           std::chrono::system_clock::time_point now) {
  auto nonce = new_nonce();
  if (!nonce) return std::move(nonce).error();
  auto time = unix_seconds(now);
  const auto text = signed_text(key.device_id(), time, *nonce, request.method, request.path, out.body.value_or(""));
  auto signature = key.sign(text);
  if (!signature) return std::move(signature).error();
  // The time and nonce are moved out only now, after signed_text has read them, and the headers
  // repeat exactly the signed values.
  out.headers.push_back({"X-Remote-Device", key.device_id()});
  out.headers.push_back({"X-Remote-Time", std::move(time)});
  out.headers.push_back({"X-Remote-Nonce", std::move(*nonce)});
  out.headers.push_back({"X-Remote-Signature", std::move(*signature)});
  return {};
}

}  // namespace

// The first "?" splits the path; later ones belong to the query and stay as they are. Neither set
// holds "%", so escapes already in the query are not encoded twice. For example, "/a b?q=it's"
// becomes "/remote/a%20b?q=it%27s".
std::string request_target(std::string_view path) {
  std::string out = "/remote";
  const auto question = path.find('?');
  append_encoded(out, path.substr(0, question), in_path_set);
  if (question != std::string_view::npos) {
    out.push_back('?');
    append_encoded(out, path.substr(question + 1), in_query_set);
  }
  return out;
}

Result<HttpRequest> prepare_request(const SignedRequest& request, std::string_view token, const DeviceKey* key,
                                    std::chrono::system_clock::time_point now) {
  // Must come before the key is dereferenced below; an unsigned request may pass a null key.
  if (request.sign && key == nullptr) return Error::coded("remote_device_unavailable");
  const bool bytes_body = std::holds_alternative<Bytes>(request.body);
  HttpRequest out;
  out.method = request.method;
  out.target = request_target(request.path);
  out.body = body_bytes(request);
  out.raw = request.raw;
  out.deadline = bytes_body || request.raw ? kTransferDeadline : kRequestDeadline;
  out.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  out.headers.push_back({"Content-Type", bytes_body ? "application/octet-stream" : "application/json"});
  if (request.sign) {
    auto signed_ok = add_signature(out, request, *key, now);
    if (!signed_ok) return std::move(signed_ok).error();
  }
  return out;
}

}  // namespace kovra::remote_relay
