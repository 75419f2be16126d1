// Hosted tool activities derived from progress frames and from the captured items.

#include <boost/url/parse.hpp>

#include "hosted_json.hpp"
#include "kovra/agent_model/hosted_capture.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_model::hosted {

using detail::at;
using detail::text;

namespace {

// This cap counts the queries kept, not the entries read, so skipped entries in search_rule leave
// room for later ones.
constexpr std::size_t kMaxQueries = 20;
constexpr std::size_t kMaxChars = 1000;

// The character limit goes through unicode::prefix_bytes because substr counts bytes, and a plain
// cut at byte 1000 could split a multi-byte character.
std::string cut(std::string_view s) { return std::string(s.substr(0, unicode::prefix_bytes(s, kMaxChars))); }

HostedActivity record(std::string id, std::string status) {
  HostedActivity a;
  a.id = std::move(id);
  a.status = std::move(status);
  return a;
}

}  // namespace

bool safe_activity_url(std::string_view url) {
  if (url.size() > 4096) return false;
  // parse_uri demands a scheme, so a relative reference such as "/page" fails here.
  auto parsed = boost::urls::parse_uri(url);  // a fragment is allowed
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->encoded_user().empty() && !parsed->has_password();
}

// Compares the whole record with the one stored under its id and reports it only if something
// differs. This lets walk revisit the same items after many frames without sending duplicates to
// out.
void Capture::upsert(HostedActivity a, std::vector<HostedActivity>& out) {
  const auto it = activities_.find(a.id);
  if (it != activities_.end() && it->second == a) return;
  // The map takes a copy, because the record itself is moved into out on the next line.
  activities_.insert_or_assign(a.id, a);
  out.push_back(std::move(a));
}

// Sets the status from the frame name alone, since the item may not have been captured yet. Search
// details such as query and url are added by search_rule when walk reaches the item.
void Capture::progress(std::string_view t, const json::Value& frame, std::vector<HostedActivity>& out) {
  if (t.rfind("response.image_generation_call.", 0) == 0) {
    const auto id = text(at(frame, {"item_id"}));
    if (!id || id->empty()) return;
    HostedActivity a =
        record(std::string(*id), t == "response.image_generation_call.completed" ? "completed" : "running");
    a.action = "image_generation";
    upsert(std::move(a), out);
    return;
  }
  auto id = text(at(frame, {"item_id"}));
  if (!id) id = text(at(frame, {"id"}));
  if (!id || id->empty()) return;
  // The length test keeps the unsigned subtraction from wrapping on a short name.
  // "response.web_search_call.completed" gives completed, while the same prefix with "searching"
  // gives running.
  const bool done = t.size() >= 9 && t.substr(t.size() - 9) == "completed";
  upsert(record(std::string(*id), done ? "completed" : "running"), out);
}

// Passes over the captured items in index order, so a tool call is handled before a result that
// has a higher index. Items without a text type are skipped.
void Capture::walk(std::vector<HostedActivity>& out) {
  for (const auto& [index, item] : items_) {
    const auto kind = text(at(item, {"type"}));
    if (!kind) continue;
    if (*kind == "web_search_call" || (*kind == "server_tool_use" && text(at(item, {"name"})) == "web_search") ||
        *kind == "web_search_tool_result") {
      search_rule(item, *kind, out);
    } else if (*kind == "image_generation_call") {
      image_rule(item, out);
    }
  }
}

// Merges one item into the activity with the same id. tool_use_id is tried first so that a result
// block joins the call it answers: a server_tool_use with id "a" is running, and a
// web_search_tool_result with tool_use_id "a" then makes that activity completed or failed.
void Capture::search_rule(const json::Value& v, std::string_view kind, std::vector<HostedActivity>& out) {
  auto id = text(at(v, {"tool_use_id"}));
  if (!id) id = text(at(v, {"id"}));
  if (!id || id->empty()) return;
  const std::string activity_id(*id);
  const auto found = activities_.find(activity_id);
  const HostedActivity* x = found == activities_.end() ? nullptr : &found->second;
  // walk meets the old server_tool_use again after its result has arrived; without this return the
  // finished activity would fall back to running.
  if (kind == "server_tool_use" && x && (x->status == "failed" || x->status == "completed")) return;
  const std::string marker = "ws_call_id=" + activity_id;
  const bool deepseek = provider_ == "deepseek";

  HostedActivity a = record(activity_id, "");
  if (const auto code = text(at(v, {"content", "error_code"}))) a.error_code = std::string(*code);
  if (const auto* queries = at(v, {"action", "queries"}); queries && queries->is_array()) {
    for (const auto& q : queries->get_array()) {
      // Skipped entries are passed over before the size test, so a marker does not use up one of
      // the 20 places.
      if (!q.is_string() || (deepseek && q.get_string() == marker)) continue;
      if (a.queries.size() == kMaxQueries) break;
      a.queries.push_back(cut(q.get_string()));
    }
  }
  // This and the later fallbacks to x keep what an earlier item supplied when the present one
  // lacks it. x stays usable because activities_ is not changed before upsert.
  if (a.queries.empty() && x) a.queries = x->queries;
  // The order matters: an error code outranks any status text in the item, and completed is
  // assumed only when nothing else decides.
  if (a.error_code) {
    a.status = "failed";
  } else if (kind == "server_tool_use") {
    a.status = "running";
  } else if (const auto status = text(at(v, {"status"}))) {
    a.status = std::string(*status);
  } else {
    a.status = "completed";
  }
  if (const auto action = text(at(v, {"action", "type"}))) {
    a.action = std::string(*action);
  } else if (x && x->action) {
    a.action = x->action;
  } else if (kind != "web_search_call") {
    a.action = "search";
  }
  auto query = text(at(v, {"action", "query"}));
  if (!query) query = text(at(v, {"input", "query"}));
  if (query) {
    a.query = cut(*query);
  } else if (x && x->query) {
    a.query = x->query;
  }
  const auto url = text(at(v, {"action", "url"}));
  // A URL that fails the test is treated like a missing one, so the stored URL is kept if there is
  // one.
  if (url && safe_activity_url(*url)) {
    std::string kept(*url);
    if (deepseek) {
      const auto hash = kept.find('#');
      if (hash != std::string::npos && kept.substr(hash + 1) == marker) kept.erase(hash);
    }
    a.url = std::move(kept);
  } else if (x && x->url) {
    a.url = x->url;
  }
  if (const auto pattern = text(at(v, {"action", "pattern"}))) {
    a.pattern = cut(*pattern);
  } else if (x && x->pattern) {
    a.pattern = x->pattern;
  }
  upsert(std::move(a), out);
}

void Capture::image_rule(const json::Value& v, std::vector<HostedActivity>& out) {
  const auto id = text(at(v, {"id"}));
  if (!id || id->empty()) return;
  const auto status = text(at(v, {"status"}));
  std::string s = "running";
  // A missing or unrecognised status leaves the activity running. Failed and incomplete both end
  // as failed.
  if (status == "failed" || status == "incomplete") {
    s = "failed";
  } else if (status == "completed") {
    // A completed status is not enough by itself: unless GeneratedImageRef::of finds an image
    // reference in the item, the activity is reported as failed.
    s = agent_types::hosted::GeneratedImageRef::of(v) ? "completed" : "failed";
  }
  HostedActivity a = record(std::string(*id), s);
  a.action = "image_generation";
  if (s == "failed") a.error_code = "image_generation_failed";
  upsert(std::move(a), out);
}

}  // namespace kovra::agent_model::hosted
