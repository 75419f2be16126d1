// Reading the conversation_search arguments into a request, and the request's fingerprint.

#include "kovra/agent_history/search_request.hpp"

#include "json_members.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_history::engine {
namespace {

namespace core = agent_core;

// Missing, negative and non-integer values all give nothing, which parse turns into the default.
std::optional<std::uint64_t> unsigned_member(const json::Object& args, std::string_view name) {
  const auto* value = args.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return std::nullopt;
}

// A string "query" takes precedence and "queries" is then ignored. The views point into `args`,
// which has to outlive them.
std::vector<std::string_view> raw_queries(const json::Object& args) {
  std::vector<std::string_view> out;
  if (const auto* query = args.if_contains("query"); query && query->is_string()) {
    out.emplace_back(query->get_string());
    return out;
  }
  if (const auto* queries = args.if_contains("queries"); queries && queries->is_array()) {
    for (const auto& item : queries->get_array()) {
      if (item.is_string()) out.emplace_back(item.get_string());
    }
  }
  return out;
}

// Text that cannot be normalized is used as it came instead of failing the request.
std::string normalized(std::string_view text) {
  auto composed = unicode::nfc(text);
  return composed ? std::move(*composed) : std::string(text);
}

}  // namespace

Result<Request> Request::parse(const json::Value& arguments) {
  // Validation runs first because the next line relies on the arguments being an object.
  KOVRA_TRY_VOID(core::invocation::validate_arguments(core::history_tools::definition(true, true, true), arguments));
  const auto& args = arguments.as_object();
  Request request;
  for (const auto raw : raw_queries(args)) {
    const auto trimmed = unicode::trim(raw);
    // One blank query refuses the whole request: ["foo"," "] is an error, not a search for "foo".
    if (trimmed.empty()) return Error::coded(kInvalidQuery);
    request.queries.push_back(normalized(trimmed));
  }
  if (const auto* mode = args.if_contains("mode"); mode && mode->is_string()) {
    request.mode = std::string(mode->get_string());
  }
  // Without bounds the range runs from 0 to the largest int64.
  request.after_sequence = signed_member(args, "after_sequence").value_or(0);
  request.before_sequence =
      signed_member(args, "before_sequence").value_or(std::numeric_limits<std::int64_t>::max());
  request.limit = unsigned_member(args, "limit").value_or(kDefaultLimit);
  return request;
}

// Queries are nested in an array of their own, so ["a","b"] and ["a,b"] differ. Query order counts
// as well. Changing the fields, their order or kFingerprintVersion changes the fingerprints, and
// continuation then refuses cursors to queries cached before.
std::string Request::fingerprint() const {
  json::Array texts;
  for (const auto& query : queries) texts.emplace_back(query);
  json::Array fields;
  fields.emplace_back(std::move(texts));
  fields.emplace_back(mode);
  fields.emplace_back(after_sequence);
  fields.emplace_back(before_sequence);
  fields.emplace_back(limit);
  fields.emplace_back(kFingerprintVersion);
  return sha256_hex(json::to_string(json::Value(std::move(fields))));
}

// Composing first means that an accented letter typed as one character or as two folds to the same
// text. Queries and candidate texts must both pass through here to be comparable.
std::string fold(std::string_view text) { return unicode::to_lower(normalized(text)); }

}  // namespace kovra::agent_history::engine
