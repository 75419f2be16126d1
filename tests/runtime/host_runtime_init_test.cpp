// The `runtime.init` params: what the request check accepts and refuses, and what the reader makes
// of what passed.

#include <gtest/gtest.h>

#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace kovra::runtime::host_contract {
namespace {

// The smallest set of params that the request check and the reader both accept. The helpers below
// change one member of it at a time, so a different outcome can be put down to that member. Add a
// newly required member here, or unrelated cases start to fail.
json::Object minimal() {
  return json::Object{{"protocol_version", 3}, {"key", std::string(64, 'a')}, {"data_dir", "/d"}, {"node", "/n"},
                      {"worker", "/w"}};
}

// Replaces the member if minimal() has it and adds it otherwise, which is how "colour" gets in as
// an unknown field.
json::Object with(std::string_view name, json::Value value) {
  auto params = minimal();
  params[name] = std::move(value);
  return params;
}

json::Object without(std::string_view name) {
  auto params = minimal();
  params.erase(name);
  return params;
}

// texts(2, 3) gives ["ooo", "ooo"]. The entries are identical, so the accepted list of 16 also
// shows that repeated origins are not refused.
json::Array texts(std::size_t count, std::size_t length) {
  json::Array out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(std::string(length, 'o'));
  return out;
}

// Runs the request check alone. RuntimeInit::from_value is not called, so the check's limits are
// tested apart from the reader's.
bool checked(const json::Object& params) {
  rpc::RpcRequest request{"1", "runtime.init", params};
  return rpc::check_request(request).has_value();
}

TEST(HostRuntimeInit, RequestCheckAcceptsAndRefuses) {
  struct Case {
    std::string name;
    json::Object params;
    bool accepted;
  };
  // Limits come in pairs, the last accepted value beside the first refused one: 16 and 17 origins,
  // 512 and 513 characters in an origin, 256 and 257 in the key. Null is accepted for
  // `studio_builder` but not for a flag, and `account_scope` may be empty where `workspace_id` may
  // not.
  const std::vector<Case> cases = {
      {"minimal", minimal(), true},
      {"protocol 2", with("protocol_version", 2), false},
      {"protocol as text", with("protocol_version", "3"), false},
      {"empty account scope", with("account_scope", ""), true},
      {"empty workspace id", with("workspace_id", ""), false},
      {"null studio builder", with("studio_builder", nullptr), true},
      {"16 origins", with("extension_origins", texts(16, 5)), true},
      {"17 origins", with("extension_origins", texts(17, 5)), false},
      {"origin of 512", with("extension_origins", texts(1, 512)), true},
      {"origin of 513", with("extension_origins", texts(1, 513)), false},
      {"key of 256", with("key", json::String(std::string(256, 'k'))), true},
      {"key of 257", with("key", json::String(std::string(257, 'k'))), false},
      {"empty data dir", with("data_dir", ""), false},
      {"flag null", with("run_recovery_v1", nullptr), false},
      {"unknown member", with("colour", "red"), false},
      {"no worker", without("worker"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(c.params), c.accepted) << c.name;
  EXPECT_FALSE(rpc::check_request({"1", "runtime.init", json::Value(nullptr)}));
  EXPECT_FALSE(rpc::check_request({"", "bootstrap", json::Value(nullptr)}));
  EXPECT_FALSE(rpc::check_request({std::string(129, 'i'), "bootstrap", json::Value(nullptr)}));
  // An id of exactly 128 characters is still accepted, which matches the document's `maxLength`.
  EXPECT_TRUE(rpc::check_request({std::string(128, 'i'), "bootstrap", json::Object{}}));
}

TEST(HostRuntimeInit, ReaderMessages) {
  struct Case {
    std::string name;
    json::Value params;
    std::string message;  // empty: reads
  };
  // Some messages are given only in part. The unknown-field row stops before the list of expected
  // names, so adding a member to the record does not break it.
  const std::vector<Case> cases = {
      {"minimal", minimal(), ""},
      {"null builder", with("studio_builder", nullptr), ""},
      {"long key reads", with("key", json::String(std::string(100, 'k'))), ""},
      {"null flag", with("run_recovery_v1", nullptr), "invalid type: null, expected a boolean at $.run_recovery_v1"},
      {"unknown", with("colour", "red"), "unknown field `colour`"},
      {"missing key", without("key"), "missing field `key`"},
      {"origins not a list", with("extension_origins", "x"), "invalid type"},
      {"not an object", json::Value(3), "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = RuntimeInit::from_value(c.params);
    if (c.message.empty()) {
      EXPECT_TRUE(read) << read.error().message;
    } else {
      // Asserted, since the next line reads the error, which exists only when the read failed. A
      // failure here ends the whole test and leaves the later cases unrun.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
    }
  }
  auto read = RuntimeInit::from_value(minimal());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->protocol_version, 3u);
  EXPECT_EQ(read->key.view(), std::string(64, 'a'));
  // None of these members is in minimal(), so this pins what absence means: flags read as false,
  // the origin list as empty and the optional values as unset.
  EXPECT_FALSE(read->run_recovery_v1 || read->terminal_run_recovery_v1 || read->desktop_update_required ||
               read->reset_test_history);
  EXPECT_TRUE(read->extension_origins.empty());
  EXPECT_FALSE(read->studio_builder || read->workspace_id || read->account_scope || read->files_directory);
}

}  // namespace
}  // namespace kovra::runtime::host_contract
