#pragma once
// Opening `state.sqlite` with its real schema: the store's open with the schema runner as its
// migration, so every open brings the database to the current version in one transaction.

#include <filesystem>

#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::program {

// `options.migrate` is replaced by the schema runner (with `hooks`); the rest is passed on.
Result<store::Store> open_state_database(const std::filesystem::path& path, const crypto::SecretBuffer& key,
                                         store::OpenOptions options = {}, store::migrations::Hooks hooks = {});

}  // namespace kovra::runtime::program
