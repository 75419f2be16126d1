// Pages of stored hits: as many as the limit and the byte budget allow, with a cursor to the
// first hit left out.

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_history/search_hits.hpp"

namespace kovra::agent_history::engine {

Result<json::Object> page(const std::vector<std::string>& hits, const Request& request, const Cursor& base,
                          std::string_view coverage) {
  json::Array entries;
  std::size_t bytes = 0;
  for (const auto& hit : hits) {
    if (entries.size() >= request.limit || bytes + hit.size() > kPageBytes) break;
    KOVRA_TRY(auto value, json::parse(hit));
    entries.push_back(std::move(value));
    bytes += hit.size();
  }
  if (!hits.empty() && entries.empty()) {
    return Error::coded(kResultTooLarge);
  }
  KOVRA_TRY(auto coverage_value, json::parse(coverage));
  const std::size_t taken = entries.size();
  json::Object out;
  out["entries"] = std::move(entries);
  if (taken < hits.size()) {
    out["next_cursor"] = encode_cursor(base.id, base.offset + taken);
  } else {
    out["next_cursor"] = nullptr;
  }
  out["coverage"] = std::move(coverage_value);
  out["retrieval"] = "lexical";
  out["content_trust"] = kContentTrust;
  out["historical"] = true;
  return out;
}

}  // namespace kovra::agent_history::engine
