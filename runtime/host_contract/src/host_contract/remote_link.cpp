// Reading `remote.link` params.

#include "kovra/runtime/host_contract/remote_link.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/secret_codec.hpp"

namespace kovra::json {

// Reads the params that describe a link to a remote, with an identity among them. Two field tables
// drive the parsing: RemoteLink has seven mandatory keys and RemoteIdentity three, and neither
// accepts a key outside its table. RemoteIdentity can also be read by itself through its own
// from_value.
template <>
struct Codec<runtime::host_contract::RemoteIdentity> : Record<runtime::host_contract::RemoteIdentity> {
  using T = runtime::host_contract::RemoteIdentity;
  static constexpr std::string_view name = "RemoteIdentity";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("private_key", &T::private_key),
                           required("public_key", &T::public_key));
  }
};

template <>
struct Codec<runtime::host_contract::RemoteLink> : Record<runtime::host_contract::RemoteLink> {
  using T = runtime::host_contract::RemoteLink;
  static constexpr std::string_view name = "RemoteLink";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    // No key has a fallback, so a link without, say, `platform` is refused as a whole and no
    // half-filled RemoteLink is returned.
    return std::make_tuple(required("endpoint", &T::endpoint), required("token", &T::token),
                           required("socket_url", &T::socket_url), required("base", &T::base),
                           required("name", &T::name), required("platform", &T::platform),
                           required("identity", &T::identity));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<RemoteIdentity> RemoteIdentity::from_value(const json::Value& value) {
  return json::read_value<RemoteIdentity>(value);
}

Result<RemoteLink> RemoteLink::from_value(const json::Value& params) {
  // These params hold `token` and the identity, so they go through the secret reader in place of
  // json::read_value.
  return json::read_secret_value<RemoteLink>(params);
}

}  // namespace kovra::runtime::host_contract
