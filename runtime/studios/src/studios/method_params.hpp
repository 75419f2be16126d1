#pragma once
// The one record a Studio method's params decode to, or the decoding's failure; and the two shapes
// of entry that decode it and hand it on.

#include <type_traits>
#include <utility>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios::methods {

template <class Record>
Result<Record> read_params(Params kind, const json::Value& params) {
  auto decoded = decode_params(kind, params);
  if (!decoded) return std::move(decoded).error();
  return std::get<Record>(std::move(*decoded));
}

// An entry whose operation takes the decoded record whole, after the service (when it asks for it)
// and the runtime's services.
template <class Record, Params kKind, auto Operation>
Reply whole(Service service, Services services, json::Value params) {
  auto record = read_params<Record>(kKind, params);
  if (!record) co_return std::move(record).error();
  if constexpr (std::is_invocable_v<decltype(Operation), Services, Record>) {
    auto working = Operation(std::move(services), std::move(*record));
    co_return co_await std::move(working);
  } else {
    auto working = Operation(std::move(service), std::move(services), std::move(*record));
    co_return co_await std::move(working);
  }
}

// An entry whose operation takes the record's `Fields`, in their order, after the service and the
// runtime's services.
template <class Record, Params kKind, auto Operation, auto... Fields>
Reply fields(Service service, Services services, json::Value params) {
  auto record = read_params<Record>(kKind, params);
  if (!record) co_return std::move(record).error();
  auto working = Operation(std::move(service), std::move(services), std::move((*record).*Fields)...);
  co_return co_await std::move(working);
}

}  // namespace kovra::runtime::studios::methods
