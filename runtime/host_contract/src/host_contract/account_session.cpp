// Reading `account.session` params.

#include "kovra/runtime/host_contract/account_session.hpp"

#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::host_contract::AccountSession> : Record<runtime::host_contract::AccountSession> {
  using T = runtime::host_contract::AccountSession;
  static constexpr std::string_view name = "AccountSession";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(optional("identity", &T::identity)); }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {

Result<AccountSession> AccountSession::from_value(const json::Value& params) {
  return json::read_value<AccountSession>(params);
}

}  // namespace kovra::runtime::host_contract
