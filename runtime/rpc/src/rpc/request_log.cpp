// The per-request log record.

#include "kovra/runtime/rpc/request_log.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::rpc {
namespace {

// Ids, method and member names come from the request: a long one is cut at a character boundary,
// so a refused request with a huge id costs the log no more than any other.
constexpr std::size_t kPlaceCharacters = 256;

std::string_view bounded(std::string_view text) {
  return text.substr(0, unicode::prefix_bytes(text, kPlaceCharacters));
}

}  // namespace

void log_request_outcome(std::string_view id, std::string_view method, std::uint64_t elapsed_ms,
                         std::optional<std::string_view> code) {
  auto level = code ? logging::Level::warn : logging::Level::info;
  if (!logging::enabled(level)) return;
  json::Object fields;
  fields["event"] = "request";
  fields["id"] = bounded(id);
  fields["method"] = bounded(method);
  fields["elapsed_ms"] = elapsed_ms;
  if (code) fields["code"] = *code;
  logging::event(level, std::move(fields));
}

void log_refusal(std::string_view id, std::string_view method, const protocol::Refusal& refusal) {
  if (!logging::enabled(logging::Level::warn)) return;
  json::Object fields;
  fields["event"] = "request_invalid";
  fields["id"] = bounded(id);
  fields["method"] = bounded(method);
  fields["at"] = bounded(refusal.at);
  fields["keyword"] = bounded(refusal.keyword);
  if (!refusal.member.empty()) fields["member"] = bounded(refusal.member);
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace kovra::runtime::rpc
