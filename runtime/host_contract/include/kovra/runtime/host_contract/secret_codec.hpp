#pragma once
// Secrets in host params (the database key, transport tokens) are read straight into wiped
// memory, and the text they came from is wiped too.

#include "kovra/base/crypto.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<crypto::SecretBuffer> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Node& n, crypto::SecretBuffer& out, const Path& at) {
    if (n.type != Node::Type::string) return invalid_type(n, expected, at);
    out = crypto::SecretBuffer(std::string_view(n.str));
    crypto::wipe(n.str);
    return Result<void>();
  }
  static void write(Writer& w, const crypto::SecretBuffer& v) { w.string(v.view()); }
  static Value to_value(const crypto::SecretBuffer& v) { return Value(boost::json::string_view(v.view())); }
};

}  // namespace kovra::json
