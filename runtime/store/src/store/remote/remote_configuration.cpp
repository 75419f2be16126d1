// The hosting switch and its configuration row, and the outbox seeding at the first switch-on: a
// relay that starts draining an outbox must first learn every conversation and message there is.

#include "kovra/runtime/store/remote_configuration.hpp"

#include "kovra/runtime/protocol/remote_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::remote {
namespace {

// A grant that is not an object would be stored and then fail every run check closed.
Result<protocol::RemoteConfigureParams> read_configure_params(const json::Value& params) {
  KOVRA_TRY(auto read, rpc::read_params<protocol::RemoteConfigureParams>(params));
  if (!read.configuration.is_object()) {
    return rpc::params_invalid(Error::coded("json", "configuration is not an object"));
  }
  const auto* grant = read.configuration.as_object().if_contains("grant");
  if (grant != nullptr && !grant->is_object()) {
    return rpc::params_invalid(Error::coded("json", "grant is not an object"));
  }
  return read;
}

// Conversations first, oldest change first, then messages in storage order; the outbox's own
// helper filter drops the entries of helper conversations.
Result<void> seed_outbox(sqlite::Database& db) {
  KOVRA_TRY_VOID(db.exec(
      "INSERT INTO remote_outbox(id, conversation_id, message_id, kind, created_at) "
      "SELECT lower(hex(randomblob(16))), id, NULL, 'snapshot', updated_at FROM conversations "
      "ORDER BY updated_at, id"));
  return db.exec(
      "INSERT INTO remote_outbox(id, conversation_id, message_id, kind, created_at) "
      "SELECT lower(hex(randomblob(16))), conversation_id, id, 'snapshot', created_at FROM messages "
      "ORDER BY rowid");
}

Result<void> switch_on(sqlite::Database& db) {
  KOVRA_TRY_VOID(db.exec("INSERT OR IGNORE INTO metadata(key, value) VALUES('remote_initialized', '1')"));
  KOVRA_TRY(const bool any, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM remote_outbox)"));
  if (any) return ok();
  return seed_outbox(db);
}

}  // namespace

Result<json::Value> configuration(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare_pooled("SELECT enabled, payload FROM remote_configuration WHERE id=1"));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("sqlite", "no rows returned");
  const bool enabled = stmt.column_int64(0) != 0;
  KOVRA_TRY(auto payload, json::parse(stmt.column_text(1)));
  json::Object reply;
  reply["enabled"] = enabled;
  reply["configuration"] = std::move(payload);
  return json::Value(std::move(reply));
}

Result<json::Value> configure(Store::Locked& store, const json::Value& params) {
  KOVRA_TRY(auto read, read_configure_params(params));
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  KOVRA_TRY(auto previous, detail::bound(db, "SELECT enabled FROM remote_configuration WHERE id=1"));
  KOVRA_TRY(const bool row, previous.step());
  if (!row) return Error::coded("sqlite", "no rows returned");
  const bool was_on = previous.column_int64(0) != 0;
  previous = sqlite::Statement();
  const std::string payload = json::to_string(read.configuration);
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE remote_configuration SET enabled=?1, payload=?2 WHERE id=1",
                              std::int64_t{read.enabled ? 1 : 0}, std::string_view(payload)));
  if (!was_on && read.enabled) {
    KOVRA_TRY_VOID(switch_on(db));
  }
  KOVRA_TRY_VOID(detail::commit(tx));
  return configuration(db);
}

}  // namespace kovra::runtime::store::remote
