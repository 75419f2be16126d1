// A part of a transaction that fails alone takes back its own writes only, and the connection is
// left as the part found it: inside the caller's transaction, or in none.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/savepoint.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store::savepoint_test {
namespace {

using namespace kovra::runtime::store::testing;
using Part = std::function<Result<void>(Store::Locked&)>;

Result<void> note(Store::Locked& store, const std::string& body) {
  return store.connection().exec("INSERT INTO notes(body) VALUES('" + body + "')");
}

Part writing(std::string body) {
  return [body](Store::Locked& store) { return note(store, body); };
}

Part failing(std::string body) {
  return [body](Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(note(store, body));
    return Error::coded("refused");
  };
}

// A part that writes `body`, then runs `inner` in a savepoint of its own and goes on whatever
// `inner` answered.
Part around(std::string body, Part inner) {
  return [body, inner](Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(note(store, body));
    (void)savepoint(store, "inner", [&] { return inner(store); });
    return ok();
  };
}

TEST(StoreSavepoint, AFailedPartTakesBackOnlyItsOwnWrites) {
  struct Case {
    const char* name;
    bool in_transaction;  // the caller opened a transaction and wrote "before" in it
    Part part;
    bool kept;
    std::string rows;  // the notes' bodies in order, comma-separated
  };
  const std::vector<Case> cases{
      {"a part that succeeds keeps its write", true, writing("part"), true, "before,part"},
      {"a failed part leaves the caller's write", true, failing("part"), false, "before"},
      {"a failed part inside a kept one", true, around("kept", failing("inner")), true, "before,kept"},
      {"a kept part without a transaction commits alone", false, writing("part"), true, "part"},
      {"a failed part without a transaction leaves none open", false, failing("part"), false, "<null>"},
  };
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store) << store.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = lock_for_test(*store);
    auto& db = held.connection();
    ASSERT_TRUE(db.exec("DELETE FROM notes"));
    sqlite::Transaction tx;
    if (c.in_transaction) {
      auto begun = held.transaction();
      ASSERT_TRUE(begun);
      tx = std::move(*begun);
      ASSERT_TRUE(note(held, "before"));
    }
    const auto done = savepoint(held, "part", [&] { return c.part(held); });
    EXPECT_EQ(static_cast<bool>(done), c.kept);
    if (!done) {
      EXPECT_EQ(done.error().code, "refused");
    }
    EXPECT_EQ(db.autocommit(), !c.in_transaction);
    if (c.in_transaction) {
      ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(text_of(db, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)"), c.rows);
  }
}

}  // namespace
}  // namespace kovra::runtime::store::savepoint_test
