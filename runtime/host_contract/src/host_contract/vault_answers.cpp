// Reading `attachment.recorded` and `mcp.secret.resolve` params.

#include "kovra/runtime/host_contract/vault_answers.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

// Reads two separate params objects, one with a message id and a path, the other with a nonce, an
// outcome and perhaps a value. Both tables refuse undeclared keys, and the from_value functions
// pass the Result of json::read_value straight through.
template <>
struct Codec<runtime::host_contract::AttachmentRecorded> : Record<runtime::host_contract::AttachmentRecorded> {
  using T = runtime::host_contract::AttachmentRecorded;
  static constexpr std::string_view name = "AttachmentRecorded";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("message_id", &T::message_id), required("path", &T::path));
  }
};

template <>
struct Codec<runtime::host_contract::SecretResolve> : Record<runtime::host_contract::SecretResolve> {
  using T = runtime::host_contract::SecretResolve;
  static constexpr std::string_view name = "SecretResolve";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // `value` may be left out whatever `ok` says: a nonce with ok true and no value still reads,
    // so code that uses the record must check that the value is there.
    return std::make_tuple(required("nonce", &T::nonce), required("ok", &T::ok), omit_absent("value", &T::value));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<AttachmentRecorded> AttachmentRecorded::from_value(const json::Value& params) {
  return json::read_value<AttachmentRecorded>(params);
}

Result<SecretResolve> SecretResolve::from_value(const json::Value& params) {
  return json::read_value<SecretResolve>(params);
}

}  // namespace kovra::runtime::host_contract
