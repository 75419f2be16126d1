// Reads of recall sources straight from the journal tables of a layout.

#include "kovra/agent_history/history_read.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "json_members.hpp"
#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_core/preview.hpp"
#include "kovra/agent_history/journal_sources.hpp"
#include "kovra/agent_history/lifecycle.hpp"
#include "kovra/agent_types/context.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history::query {
namespace {

namespace core = agent_core;

// The stored payload written back as a message: only the message's own fields come out.
Result<json::Object> entry(std::int64_t sequence, std::string_view payload) {
  // A payload that does not parse as a message fails the whole read, also when it belongs to a
  // neighbor or to one entry of a page.
  KOVRA_TRY(auto message, agent_types::context::Message::from_json(payload));
  json::Object out;
  out["sequence"] = sequence;
  out["message"] = message.to_value();
  return out;
}

Result<json::Value> read_output(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                std::string_view output_ref, const json::Value& arguments) {
  KOVRA_TRY(auto text, index::stored_output(layout, db, scope, output_ref));
  // An output that is not there is answered with a refusal naming the reason; only a failed lookup
  // is passed on as an error.
  if (!text) return core::history_tools::fresh_source_refusal(kSourceUnavailable);
  KOVRA_TRY(auto page, core::history_tools::output_page(*text, arguments));
  return json::Value(std::move(page));
}

// The entries on one side of `sequence`, nearest first.
Result<void> neighbors_on_side(sqlite::Database& db, const std::string& sql, std::string_view scope,
                               std::int64_t sequence, std::int64_t count, std::vector<json::Object>& out) {
  // Both statements take the same three parameters, and the SQL alone decides the side and the
  // direction. Rows are appended, so the second call adds to what the first one found.
  KOVRA_TRY(auto read, db.prepare(sql));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_int64(2, sequence));
  KOVRA_TRY_VOID(read.bind_int64(3, count));
  for (;;) {
    KOVRA_TRY(const bool row, read.step());
    if (!row) return ok();
    KOVRA_TRY(auto item, entry(read.column_int64(0), read.column_text(1)));
    out.push_back(std::move(item));
  }
}

Result<json::Value> read_exact(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t sequence,
                               const json::Object& args) {
  KOVRA_TRY(const auto found, index::journal_entry(layout, db, scope, sequence));
  // Checked before anything else is read: no neighbors are returned for an entry that does not
  // exist.
  if (!found) return core::history_tools::fresh_source_refusal(kSourceUnavailable);
  KOVRA_TRY(auto reply, entry(sequence, found->payload));

  const auto wanted = signed_member(args, "neighbors");
  // An absent or negative count means the default, while 0 is kept and asks for none.
  const std::int64_t n = wanted && *wanted >= 0 ? *wanted : kDefaultNeighbors;
  const auto* images = args.if_contains("include_images");
  const bool with_images = images != nullptr && images->is_bool() && images->as_bool();
  std::vector<json::Object> around;
  // Neighbors are left out when the caller wants one place inside the entry or its images; the
  // reply then has an empty list.
  if (n >= 1 && !args.contains("entry_pointer") && !with_images) {
    // Descending, so that the limit keeps the entries closest before this one; ascending order
    // would return the oldest of the scope.
    const auto before = detail::layout_sql(
        "SELECT sequence,payload FROM {entries} WHERE {scope}=?1 AND sequence<?2 ORDER BY sequence DESC LIMIT ?3",
        layout);
    const auto after = detail::layout_sql(
        "SELECT sequence,payload FROM {entries} WHERE {scope}=?1 AND sequence>?2 ORDER BY sequence ASC LIMIT ?3",
        layout);
    KOVRA_TRY_VOID(neighbors_on_side(db, before, scope, sequence, n, around));
    KOVRA_TRY_VOID(neighbors_on_side(db, after, scope, sequence, n, around));
    // The first side arrived nearest first. Around sequence 10 with n = 2, the rows come as 9, 8,
    // 11, 12 and leave as 8, 9, 11, 12.
    std::stable_sort(around.begin(), around.end(), [](const json::Object& a, const json::Object& b) {
      return a.at("sequence").as_int64() < b.at("sequence").as_int64();
    });
  }
  json::Array neighbors;
  for (auto& item : around) neighbors.emplace_back(std::move(item));
  // Set in every case, so a reader of the reply need not test for the member.
  reply["neighbors"] = std::move(neighbors);
  return json::Value(std::move(reply));
}

Result<json::Value> read_page(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t after,
                              const json::Object& args) {
  const auto wanted = signed_member(args, "limit");
  // A larger limit is lowered to the maximum without an error; an absent or negative one becomes
  // the default.
  const std::int64_t limit = wanted && *wanted >= 0 ? std::min(*wanted, kMaxPageEntries) : kDefaultPageEntries;
  // The running payload total stops the page once it would pass its budget; the first entry
  // always comes back, however large.
  KOVRA_TRY(auto read, db.prepare(detail::layout_sql(
                           "WITH raw AS MATERIALIZED (SELECT sequence,payload FROM {entries} WHERE {scope}=?1 AND "
                           "sequence>?2 ORDER BY sequence LIMIT ?3), bounded AS (SELECT *,SUM(length(CAST(payload AS "
                           "BLOB))) OVER (ORDER BY sequence) AS bytes,ROW_NUMBER() OVER (ORDER BY sequence) AS n FROM "
                           "raw) SELECT sequence,payload FROM bounded WHERE bytes<=131072 OR n=1 ORDER BY sequence",
                           layout)));
  // Sizes are counted in bytes, through the cast to BLOB, not in characters. Payloads of 100000,
  // 30000 and 5000 bytes add up to 100000, 130000 and 135000, so the third is left for the next
  // page. The total never falls, so what is kept is an unbroken run from the start.
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_int64(2, after));
  KOVRA_TRY_VOID(read.bind_int64(3, limit + 1));
  json::Array entries;
  json::Value cursor;
  while (static_cast<std::int64_t>(entries.size()) < limit) {
    KOVRA_TRY(const bool row, read.step());
    if (!row) break;
    const std::int64_t sequence = read.column_int64(0);
    KOVRA_TRY(auto item, entry(sequence, read.column_text(1)));
    // The arguments that open this entry alone through `read_exact`.
    item["read_with"] = json::Object{{"sequence", sequence}, {"neighbors", 0}};
    entries.emplace_back(std::move(item));
    // The last sequence returned. Passed back as `after_sequence` it continues without repeating
    // that entry, because the comparison is strict. It is also set on the last page, after which
    // one more read gives no entries. With no entries it keeps its default value.
    cursor = sequence;
  }
  json::Object reply;
  reply["entries"] = std::move(entries);
  reply["next_cursor"] = std::move(cursor);
  reply["content_trust"] = core::tool_output::kContentTrust;
  return json::Value(std::move(reply));
}

}  // namespace

Result<json::Value> read(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                         const json::Value& arguments) {
  // The arguments are checked against the definition for this layout before any is used;
  // `as_object` below relies on that check.
  const auto definition = core::history_tools::definition(false, true, layout == IndexLayout::desktop);
  KOVRA_TRY_VOID(core::invocation::validate_arguments(definition, arguments));
  const auto& args = arguments.as_object();
  // An output reference wins over any sequence given with it, and its page is returned without the
  // lifecycle annotation that the entry replies get.
  if (const auto* output = args.if_contains("output_ref"); output != nullptr && output->is_string()) {
    return read_output(db, layout, scope, output->as_string(), arguments);
  }
  json::Value reply;
  // `sequence` is tried first, so `after_sequence` counts only when no sequence can be read.
  if (const auto sequence = signed_member(args, "sequence")) {
    KOVRA_TRY(reply, read_exact(db, layout, scope, *sequence, args));
  } else if (const auto after = signed_member(args, "after_sequence"); after && *after >= 0) {
    KOVRA_TRY(reply, read_page(db, layout, scope, *after, args));
  } else {
    // Reached when no selector is usable, a negative `after_sequence` included.
    return Error::coded(kSelectorUnsupported);
  }
  // Works on the finished reply in place, refusals from `read_exact` included; if it fails, the
  // read fails and the reply is dropped.
  KOVRA_TRY_VOID(lifecycle::annotate(db, layout, scope, reply));
  return reply;
}

}  // namespace kovra::agent_history::query
