// The receipts of relayed commands and what an interrupted command left behind.

#include "kovra/runtime/store/remote_receipts.hpp"

namespace kovra::runtime::store::remote {

// Fails without touching the database, so no receipt row comes from this call.
Result<void> insert_receipt(sqlite::Database&, std::string_view, std::string_view) {
  return Error::coded("remote_unavailable");
}
Result<std::optional<json::Value>> lookup_receipt(sqlite::Database&, std::string_view, std::string_view) {
  return Error::coded("remote_unavailable");
}
Result<json::Value> finish_receipt(sqlite::Database&, std::string_view, const Outcome&) {
  return Error::coded("remote_unavailable");
}
Result<json::Value> mark_uncertain(sqlite::Database&, std::string_view) { return Error::coded("remote_unavailable"); }
Result<json::Value> command_effect(sqlite::Database&, std::string_view) { return Error::coded("remote_unavailable"); }
// The return type has no error side, so the answer is a usable code instead: kCommandFailed for
// every text, without looking at it.
std::string receipt_error_code(std::string_view) { return std::string(kCommandFailed); }

}  // namespace kovra::runtime::store::remote
