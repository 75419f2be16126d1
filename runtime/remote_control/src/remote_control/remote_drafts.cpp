// Drafts by scope and key: a draft of this device's conversation lives under "local:<id>", one of
// another host under "<digest of the account's base>:<host id>:<id>", so each relay account keeps
// its own. A save or move is checked whole before anything is written; a move is one transaction.

#include "kovra/runtime/remote_control/remote_drafts.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/remote_relay/signed_request.hpp"
#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/store/remote_cache.hpp"
#include "kovra/runtime/store/remote_drafts.hpp"
#include "state_jobs.hpp"

namespace kovra::runtime::remote_control {
namespace {

namespace rows = store::remote;

constexpr std::size_t kMaxDraftText = 30000;      // Unicode scalar values
constexpr std::size_t kMaxDraftState = 256000;    // bytes of compact JSON
constexpr std::string_view kDraftTooLarge = "remote_draft_too_large";
// Has to agree with the "local" prefix and the ":" that address_of joins by hand. If the two
// differed, imported local drafts would be stored under keys that no get looks up.
constexpr std::string_view kLocalPrefix = "local:";

// The prefix is kept beside the finished key so that a move can build its target key in the same
// scope, and under the same account and host, without asking for the link again.
struct DraftAddress {
  std::string scope;
  std::string prefix;
  std::string key;
};

// A draft of another host needs the link even to be read: its key names the account.
Result<DraftAddress> address_of(const remote_host::RemoteHost& host, const json::Object& value) {
  std::string id = text_member(value, "id");
  // An empty id shares one slot per prefix: a local request without an id addresses "local:new".
  if (id.empty()) id = "new";
  const auto* host_id = value.if_contains("host_id");
  DraftAddress out;
  // A request with no host_id at all also takes the remote branch, so it needs a link before its
  // host_id is even looked at.
  if (host_id != nullptr && is_local_host(*host_id)) {
    out.scope = rows::kLocalScope;
    out.prefix = "local";
  } else {
    KOVRA_TRY(const auto link, host.current_link());
    KOVRA_TRY(auto host_text, identifier_member(value, "host_id"));
    out.scope = rows::kRemoteScope;
    // With digest D, host "h1" and id "c2" the key becomes "D:h1:c2". Changing how the base is
    // hashed would orphan every remote draft already stored.
    out.prefix = remote_relay::sha256_hex(link->base) + ":" + host_text;
  }
  out.key = out.prefix + ":" + id;
  return out;
}

// The text and the state the request brings, refused whole when either is over its limit.
struct DraftContent {
  std::string text;
  json::Value state;  // null when the request has none
};

Result<DraftContent> content_of(const json::Object& value) {
  DraftContent out{text_member(value, "text"), nullptr};
  // Both limits are inclusive: 30000 scalars pass and 30001 are refused. An emoji of one scalar
  // counts as one here, though it takes four bytes in UTF-8.
  if (unicode::count_scalars(out.text) > kMaxDraftText) return Error::coded(kDraftTooLarge);
  if (const auto* state = value.if_contains("state"); state != nullptr) out.state = *state;
  if (json::to_string(out.state).size() > kMaxDraftState) return Error::coded(kDraftTooLarge);
  return out;
}

// The stored form has a "state" member even when there is none to keep; it is then null, which
// kept_state hands back as null.
std::string draft_text(std::string_view text, const json::Value& state) {
  json::Object draft;
  draft["text"] = text;
  draft["state"] = state;
  return json::to_string(draft);
}

// Three outcomes to keep apart: an error when the row cannot be loaded or parsed, an empty
// optional when there is no row, and otherwise the parsed draft.
Result<std::optional<json::Value>> read_draft(sqlite::Database& db, std::string_view scope, std::string_view key) {
  KOVRA_TRY(auto stored, rows::load_draft(db, scope, key));
  if (!stored) return std::optional<json::Value>();
  KOVRA_TRY(auto parsed, json::parse(*stored));
  return std::optional<json::Value>(std::move(parsed));
}

Result<json::Value> draft_reply(sqlite::Database& db, std::string_view scope, std::string_view key) {
  KOVRA_TRY(auto stored, read_draft(db, scope, key));
  // A missing draft is an answer and not an error: empty text, with no "state" member.
  if (!stored) return json::Value(json::Object{{"text", ""}});
  return std::move(*stored);
}

// The state a save without one keeps: the stored draft's, null when it has none.
Result<json::Value> kept_state(sqlite::Database& db, std::string_view scope, std::string_view key) {
  KOVRA_TRY(auto stored, read_draft(db, scope, key));
  // Import stores values without checking their shape, so a stored draft need not be an object.
  // Such a draft counts as having no state and does not block the save.
  if (!stored || !stored->is_object()) return json::Value(nullptr);
  const auto* state = stored->get_object().if_contains("state");
  return state != nullptr ? *state : json::Value(nullptr);
}

async::Task<Result<json::Value>> get_draft(std::shared_ptr<remote_host::RemoteHost> host, DraftAddress at) {
  auto work = [at = std::move(at)](store::Store::Locked& held) {
    return draft_reply(held.connection(), at.scope, at.key);
  };
  auto reading = state_job<json::Value>(host, store::JobKind::read, std::move(work));
  co_return co_await std::move(reading);
}

// Reading the kept state, writing the draft and reading it back happen in one job. Saving "b"
// without a state over {"text":"a","state":{"x":1}} stores {"text":"b","state":{"x":1}}.
async::Task<Result<json::Value>> save_draft(std::shared_ptr<remote_host::RemoteHost> host, DraftAddress at,
                                            DraftContent content) {
  auto work = [at = std::move(at), content = std::move(content)](store::Store::Locked& held) -> Result<json::Value> {
    auto& db = held.connection();
    json::Value state = content.state;
    // An explicit null is treated like a missing state, so it keeps the old one; an empty object
    // replaces it.
    if (state.is_null()) {
      KOVRA_TRY(state, kept_state(db, at.scope, at.key));
    }
    KOVRA_TRY_VOID(rows::store_draft(db, at.scope, at.key, draft_text(content.text, state)));
    return draft_reply(db, at.scope, at.key);
  };
  auto saving = state_job<json::Value>(host, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(saving);
}

// What lands under the target is the content of the request, not the draft stored under the old
// key. Unlike a save, a missing state is written as null and nothing is carried over.
async::Task<Result<json::Value>> move_draft(std::shared_ptr<remote_host::RemoteHost> host, DraftAddress at,
                                            DraftContent content, std::string target) {
  auto work = [at = std::move(at), content = std::move(content),
               target = std::move(target)](store::Store::Locked& held) -> Result<json::Value> {
    auto& db = held.connection();
    KOVRA_TRY_VOID(rows::store_draft(db, at.scope, target, draft_text(content.text, content.state)));
    // When the target is the draft's own key, deleting it would remove the row just written.
    if (target != at.key) KOVRA_TRY_VOID(rows::delete_draft(db, at.scope, at.key));
    return draft_reply(db, at.scope, target);
  };
  auto moving = state_job<json::Value>(host, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(moving);
}

}  // namespace

async::Task<Result<json::Value>> handle_draft(std::shared_ptr<remote_host::RemoteHost> host, std::string action,
                                              json::Object value) {
  auto at = address_of(*host, value);
  if (!at) co_return std::move(at).error();
  if (action == "draft.get") {
    auto getting = get_draft(std::move(host), std::move(*at));
    co_return co_await std::move(getting);
  }
  // A get has already returned here, so the size limits apply to writes alone. Any action besides
  // get and save goes on as a move.
  auto content = content_of(value);
  if (!content) co_return std::move(content).error();
  if (action == "draft.save") {
    auto saving = save_draft(std::move(host), std::move(*at), std::move(*content));
    co_return co_await std::move(saving);
  }
  // Unlike id, target_id has no "new" to fall back on; an error here ends the move before any job
  // starts.
  auto target_id = identifier_member(value, "target_id");
  if (!target_id) co_return std::move(target_id).error();
  std::string target = at->prefix + ":" + *target_id;
  auto moving = move_draft(std::move(host), std::move(*at), std::move(*content), std::move(target));
  co_return co_await std::move(moving);
}

// Drafts already stored win over imported ones, so repeating an import adds nothing and reports 0
// for the entries it added before.
async::Task<Result<json::Value>> import_drafts(std::shared_ptr<remote_host::RemoteHost> host,
                                               host_contract::RemoteDraftsImport drafts) {
  auto work = [drafts = std::move(drafts)](store::Store::Locked& held) -> Result<json::Value> {
    auto& db = held.connection();
    std::int64_t imported = 0;
    // Remote keys are taken over unchanged, so a get finds them when they already have the form
    // address_of builds.
    for (const auto& entry : drafts.remote) {
      KOVRA_TRY(const bool added,
                rows::insert_draft_if_absent(db, rows::kRemoteScope, entry.key(), json::to_string(entry.value())));
      imported += added ? 1 : 0;
    }
    for (const auto& entry : drafts.local) {
      // The app's vault kept local drafts under its own prefixes; the draft id follows the last one.
      const std::string_view key = entry.key();
      const auto at = key.rfind(kLocalPrefix);
      // "app:local:c1" has the prefix at 4, so the id starts at 10 and the new key is "local:c1".
      // "app:local:" ends right there and is skipped uncounted, as is a key without the prefix.
      if (at == std::string_view::npos || at + kLocalPrefix.size() == key.size()) continue;
      // Two vault keys that end in the same id collapse into one here; the first one inserted
      // stays.
      const std::string local_key = std::string(kLocalPrefix) + std::string(key.substr(at + kLocalPrefix.size()));
      KOVRA_TRY(const bool added,
                rows::insert_draft_if_absent(db, rows::kLocalScope, local_key, json::to_string(entry.value())));
      imported += added ? 1 : 0;
    }
    return json::Value(json::Object{{"imported", imported}});
  };
  auto importing = state_job<json::Value>(host, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(importing);
}

async::Task<Result<void>> clear_cache(std::shared_ptr<remote_host::RemoteHost> host) {
  {
    std::lock_guard guard(host->controller_lock);
    auto& state = host->controller;
    // Raised before the rows are deleted, so that work which noted the earlier epoch can be told
    // from work begun after the clear. The block ends the lock before the co_await, since a mutex
    // must be unlocked by the thread that locked it.
    ++state.cache_epoch;
    ++state.watch_generation;
    // Taking the token out of the shared state means a second clear finds none and does not cancel
    // it again.
    if (auto token = std::exchange(state.watch_token, std::nullopt)) token->cancel();
  }
  auto work = [](store::Store::Locked& held) -> Result<void> {
    auto& db = held.connection();
    KOVRA_TRY_VOID(rows::clear_cache_rows(db));
    return rows::delete_remote_drafts(db);
  };
  auto clearing = state_job<void>(host, store::JobKind::transaction, std::move(work));
  co_return co_await std::move(clearing);
}

async::Task<Result<json::Value>> close_host(std::shared_ptr<remote_host::RemoteHost> host) {
  {
    std::lock_guard guard(host->host_lock);
    host->state.closed = true;
  }
  host->stop();
  auto clearing = clear_cache(host);
  // If clearing fails the caller gets the error, but the host stays marked closed and stopped.
  if (auto cleared = co_await std::move(clearing); !cleared) co_return cleared.error();
  co_return json::Value(json::Object{});
}

}  // namespace kovra::runtime::remote_control
