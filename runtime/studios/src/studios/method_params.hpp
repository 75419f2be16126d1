#pragma once
// The one record a Studio method's params decode to, or the decoding's failure.

#include <utility>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios::methods {

template <class Record>
Result<Record> read_params(Params kind, const json::Value& params) {
  auto decoded = decode_params(kind, params);
  if (!decoded) return std::move(decoded).error();
  return std::get<Record>(std::move(*decoded));
}

}  // namespace kovra::runtime::studios::methods
