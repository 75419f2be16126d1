#pragma once
// The schema runner of the state database: a fixed table of named steps that all run, in order,
// on every open, inside the open's one write transaction. Each step is idempotent (objects are
// created only when missing, columns added only when a probe finds them missing, repairs select
// only rows that still need them); a few data moves look at the version the database had before.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::migrations {

// What the steps call outside the state database's own schema. Empty members do nothing.
struct Hooks {
  // Creates the conversation history index on this connection (step `history_index`).
  std::function<Result<void>(sqlite::Database&)> history_index;
};

using StepFn = Result<void> (*)(sqlite::Database& db, std::uint32_t previous, const Hooks& hooks);

struct Step {
  std::string_view name;
  StepFn run;
};

// The steps in execution order; the names are the keys of `schema_migrations`.
std::span<const Step> steps();

// The step failure: code `data_migration_failed`, params {"step": name}, the cause in the message.
Error step_failed(std::string_view step, const Error& cause);

// Runs every step, then records the step names and the target version. The caller holds the open
// write transaction and rolls it back on failure.
Result<void> run(sqlite::Database& db, std::uint32_t previous, std::uint32_t target, const Hooks& hooks = {});

// Makes again, with its definition, every index a statement of the runtime names and the recall's
// triggers and tables (filling these anew), wherever the database lacks one or holds another
// definition under its name; each one made is named in the runtime log. `run` calls it on every
// open, after the steps, whatever steps the database records.
Result<void> remake_pinned_objects(sqlite::Database& db);

// The runner in the form the store's open takes.
std::function<Result<void>(sqlite::Database&, std::uint32_t, std::uint32_t)> migrate(Hooks hooks = {});

// Single steps shared with other modules.
namespace ddl {
// The statement batch of step `base_schema` (tables and indexes, then the obsolete objects dropped).
std::string_view base_schema();
}  // namespace ddl

}  // namespace kovra::runtime::store::migrations
