#pragma once
// Reading a request's params into the method's params record before its handler runs. Whatever
// was wrong, the client sees one sentence.

#include <cstdint>
#include <string_view>

#include "kovra/base/json_record.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::rpc {

inline constexpr std::string_view kParamsInvalid = "Thông tin gửi tới runtime chưa hợp lệ.";

// The plain failure of a params reader; `cause` is the decoder's description.
Error params_invalid(const Error& cause);

// Reads `params` (an object; anything else fails) into `T` through its record codec, which
// refuses undeclared members, wrong kinds and missing required members.
template <class T>
Result<T> read_params(const json::Value& params) {
  if (!params.is_object()) return params_invalid(Error::coded("json", "params are not an object"));
  auto read = json::read_value<T>(params);
  if (!read) return params_invalid(read.error());
  return read;
}

namespace params {

// `events.list`: the event cursor to read after.
struct AfterParams {
  std::uint64_t after = 0;
};

}  // namespace params
}  // namespace kovra::runtime::rpc

namespace kovra::json {

template <>
struct Codec<runtime::rpc::params::AfterParams> : Record<runtime::rpc::params::AfterParams> {
  using T = runtime::rpc::params::AfterParams;
  static constexpr std::string_view name = "AfterParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("after", &T::after)); }
};

}  // namespace kovra::json
