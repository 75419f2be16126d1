#pragma once
// Installs written into a stopped program's state database as rows, the way the install commit
// leaves them, for the Studio methods that work on an installed Studio.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::e2e {

inline void add_studio_install(const std::filesystem::path& data, std::string_view id, std::string_view studio_id,
                               std::string_view manifest) {
  auto db = sqlite::Database::open((data / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  ASSERT_TRUE(sqlite::exec(*db,
                           "INSERT INTO studio_installs VALUES(?1,?2,'1.0.0','d0',?3,NULL,'{\"kind\":\"file\"}',"
                           "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')",
                           id, studio_id, manifest));
}

}  // namespace kovra::e2e
