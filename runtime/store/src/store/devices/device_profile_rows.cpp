// The device profile's metadata rows.

#include "kovra/runtime/store/device_profile_rows.hpp"

#include <limits>

#include "kovra/runtime/store/metadata_values.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::device_profile {
namespace {

// Keeps the device profile's text and its revision count in two separate rows of `metadata`.
// Deleting the profile therefore leaves the count, and `advance_revision` goes on from the old
// number. Both revision functions pass the stored number through one range check before they
// return it.
constexpr std::string_view kProfileKey = "device_tools_profile";
constexpr std::string_view kRevisionKey = "device_tools_revision";

// The check comes before the cast, which would wrap silently: 4294967296 would turn into 0.
Result<std::uint32_t> as_revision(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return Error::coded("out_of_range",
                        "Integer " + std::to_string(value) + " is out of range for the grant revision");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// SQLite casts text with no leading number to 0, so such a row reads as revision 0, while a
// missing row gives none.
Result<std::optional<std::uint32_t>> revision(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT CAST(value AS INTEGER) FROM metadata WHERE key=?1", kRevisionKey));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::uint32_t>();
  KOVRA_TRY(const auto value, as_revision(stmt.column_int64(0)));
  return std::optional<std::uint32_t>(value);
}

// A missing row counts as 0, so the first revision is 1. At 4294967295 the next value fails the
// range check before the write, and the stored row stays unchanged.
Result<std::uint32_t> advance_revision(sqlite::Database& db) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM metadata WHERE key=?1),0)+1",
                          kRevisionKey));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("out_of_range", "The grant revision could not be counted");
  KOVRA_TRY(const auto next, as_revision(stmt.column_int64(0)));
  KOVRA_TRY_VOID(set_metadata_value(db, kRevisionKey, std::to_string(next)));
  return next;
}

Result<std::optional<std::string>> remote_account(sqlite::Database& db) { return metadata_value(db, "remote_account"); }

Result<std::optional<std::string>> stored_profile(sqlite::Database& db) { return metadata_value(db, kProfileKey); }

Result<void> store_profile(sqlite::Database& db, std::string_view text) {
  return set_metadata_value(db, kProfileKey, text);
}

Result<void> delete_profile(sqlite::Database& db) {
  return detail::exec(db, "DELETE FROM metadata WHERE key=?1", kProfileKey);
}

}  // namespace kovra::runtime::store::device_profile
