// Observations. The first record of an id is the evidence; a later one with other evidence under
// the same id is refused rather than allowed to replace it.

#include "kovra/runtime/store/observations.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// Stores an observation once per id and treats a repeat as success only if it carries the same
// evidence. The id, image and source must be present as strings before anything is written; the
// insert then does nothing when the id is taken, and a comparison with the stored row tells a
// harmless retry from a conflict.
const json::String* text_member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

}  // namespace

Result<void> record_observation(sqlite::Database& db, std::string_view run_id, std::string_view conversation_id,
                                const json::Value& observation) {
  // The pointers refer into `observation` itself, so no text is copied, and they hold only while
  // it stays unchanged.
  const auto* id = text_member(observation, "observation_id");
  if (id == nullptr) return Error::coded("observation_invalid", kObservationIdMissing);
  const auto* image = text_member(observation, "image_base64");
  if (image == nullptr) return Error::coded("observation_invalid", kObservationImageMissing);
  const auto* source = text_member(observation, "publication_source");
  if (source == nullptr) return Error::coded("observation_invalid", kObservationSourceMissing);
  const std::string payload = json::to_string(observation);
  const std::string now = now_rfc3339();
  KOVRA_TRY(auto insert, detail::bound(db,
                                       "INSERT INTO observations(id, conversation_id, run_id, payload, created_at) "
                                       "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO NOTHING",
                                       std::string_view(*id), conversation_id, run_id, payload, now));
  KOVRA_TRY_VOID(insert.run());
  // The insert changes one row for a new id and none for a taken one, so a count above zero means
  // this call stored the evidence.
  if (db.changes() > 0) return ok();
  // Only conversation, run, source and image are compared. A repeat that differs in another
  // payload member is accepted, and the first payload and its creation time stay as stored.
  KOVRA_TRY(const bool same, detail::ask(db,
                                         "SELECT EXISTS(SELECT 1 FROM observations WHERE id=?1 AND conversation_id=?2 "
                                         "AND run_id=?3 AND json_extract(payload,'$.publication_source')=?4 AND "
                                         "json_extract(payload,'$.image_base64')=?5)",
                                         std::string_view(*id), conversation_id, run_id, std::string_view(*source),
                                         std::string_view(*image)));
  if (!same) return Error::coded("observation_conflict", kObservationConflict);
  return ok();
}

}  // namespace kovra::runtime::store
