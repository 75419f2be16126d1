// The per-request log record.

#include "kovra/runtime/rpc/request_log.hpp"

#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::rpc {

void log_request_outcome(std::string_view id, std::string_view method, std::uint64_t elapsed_ms,
                         std::optional<std::string_view> code) {
  auto level = code ? logging::Level::warn : logging::Level::info;
  if (!logging::enabled(level)) return;
  json::Object fields;
  fields["event"] = "request";
  fields["id"] = id;
  fields["method"] = method;
  fields["elapsed_ms"] = elapsed_ms;
  if (code) fields["code"] = *code;
  logging::event(level, std::move(fields));
}

}  // namespace kovra::runtime::rpc
