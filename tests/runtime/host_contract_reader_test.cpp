// What the host params readers say when params reach them that the request check would have
// refused (in-process callers pass no check), and what they make of params that read.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/runtime/host_contract/account_session.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/host_contract/managed_session.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/host_contract/studio_params.hpp"
#include "kovra/runtime/host_contract/system_skills.hpp"
#include "kovra/runtime/host_contract/update_guard.hpp"
#include "kovra/runtime/host_contract/vault_answers.hpp"

namespace kovra::runtime::host_contract {
namespace {

// Calls the params readers directly on JSON values, with no request check in front, and pins down
// their exact error text, including the path to the offending member. The reading helper turns
// each reader and its params into a callable that yields the error message, so readers with
// different result types fit into one table. The two later tests look at the values instead: what
// optional members become when absent or null, and which parts are carried through unchanged.
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// A link that reads without error, with an empty name to show that the reader accepts one. Both
// broken identities in the message table start from a copy of it.
json::Object link() {
  return {{"endpoint", "http://127.0.0.1:9000/"},
          {"token", std::string(64, 'a')},
          {"socket_url", "ws://127.0.0.1:9001/"},
          {"base", "https://remote.example/"},
          {"name", ""},
          {"platform", "linux"},
          {"identity", json::Object{{"id", kUuid}, {"private_key", "cGs="}, {"public_key", "cHVi"}}}};
}
json::Object scope() {
  return {{"id", kUuid}, {"host_id", "h"}, {"generation", 1}, {"grant_revision", 2}, {"fingerprint", "f"}};
}

// T is deduced from the reader alone, so params can be given as a number, an object or null and
// convert to json::Value. The parameter is a plain function pointer, which means that a from_value
// passed here has to be a static member.
template <class T>
std::function<std::string()> reading(Result<T> (*read)(const json::Value&), json::Value params) {
  // Captures by value, with params moved in, because the callable is stored in the table and runs
  // long after this function has returned. Capturing by reference would leave it pointing at a
  // dead argument.
  return [read, params = std::move(params)] {
    auto result = read(params);
    // Drops the value that was read and keeps the message, so a success comes back as an empty
    // string, which is how the table marks params that read.
    return result ? std::string() : result.error().message;
  };
}

struct Case {
  std::string name;
  // Hides the reader's result type. Without it, rows for RemoteLink, UpdateGuard and the others
  // could not share one vector.
  std::function<std::string()> read;
  std::string message;  // empty: reads
};

// The messages are compared whole, so wording, quoting and path are all part of what callers get.
// A path starts at $ for the params themselves, adds a dot for a member and a zero-based index for
// a list item: the second console line is $.console[1].
TEST(HostContractReader, Messages) {
  // Both copies are changed through as_object(), which edits the nested identity in place. One
  // loses a required member and the other gains an unknown one, so the errors must carry the path
  // $.identity and not $.
  auto identity_without_public_key = link();
  identity_without_public_key["identity"].as_object().erase("public_key");
  auto identity_with_seed = link();
  identity_with_seed["identity"].as_object()["seed"] = "s";
  const json::Object line{{"level", "warning"}, {"message", "m"}};
  // Differs from line in its level alone. Placed second in the list, it shows that the reader got
  // past the valid first item and reports the index of the bad one.
  const json::Object bad_line{{"level", "info"}, {"message", "m"}};

  // Members are judged in the order they arrive: with Endpoint before a numeric endpoint the
  // unknown name is reported, and with the numeric endpoint first its kind is. Missing fields come
  // in declared order, so an empty attachment names message_id and not path. Unknown and missing
  // fields carry the path of the enclosing object, a wrong kind that of the member. One expected
  // name stands alone, two are joined by "or", and more become a list. 4294967296 is one past the
  // largest u32, so it is an invalid value, not an invalid type.
  const std::vector<Case> cases = {
      {"link", reading(&RemoteLink::from_value, link()), ""},
      {"link of a number", reading(&RemoteLink::from_value, 5),
       "invalid type: integer `5`, expected struct RemoteLink at $"},
      {"link of nothing", reading(&RemoteLink::from_value, json::Object{}), "missing field `endpoint` at $"},
      {"identity missing its public key", reading(&RemoteLink::from_value, identity_without_public_key),
       "missing field `public_key` at $.identity"},
      {"identity with an extra member", reading(&RemoteLink::from_value, identity_with_seed),
       "unknown field `seed`, expected one of `id`, `private_key`, `public_key` at $.identity"},
      {"unknown member before a wrong kind",
       reading(&RemoteLink::from_value, json::Object{{"Endpoint", 1}, {"endpoint", 5}}),
       "unknown field `Endpoint`, expected one of `endpoint`, `token`, `socket_url`, `base`, `name`, `platform`, "
       "`identity` at $"},
      {"wrong kind before an unknown member", reading(&RemoteLink::from_value, json::Object{{"endpoint", 5}, {"x", 1}}),
       "invalid type: integer `5`, expected a string at $.endpoint"},
      {"one field named alone", reading(&InvocationId::from_value, json::Object{{"id", "i"}, {"x", 1}}),
       "unknown field `x`, expected `id` at $"},
      {"two fields named with or", reading(&AttachmentRecorded::from_value, json::Object{{"x", 1}}),
       "unknown field `x`, expected `message_id` or `path` at $"},
      {"attachment reports its first missing field", reading(&AttachmentRecorded::from_value, json::Object{}),
       "missing field `message_id` at $"},
      {"secret answer without ok", reading(&SecretResolve::from_value, json::Object{{"nonce", "n"}}),
       "missing field `ok` at $"},
      {"grant missing", reading(&RemoteEnable::from_value, json::Object{}), "missing field `grant` at $"},
      {"permissions as text", reading(&RemoteTools::from_value, json::Object{{"permissions", "x"}}),
       "invalid type: string \"x\", expected a map at $.permissions"},
      {"configure permissions a list",
       reading(&DeviceConfigure::from_value, json::Object{{"host_id", kUuid}, {"permissions", json::Array{}}}),
       "invalid type: sequence, expected a map at $.permissions"},
      {"scope of null", reading(&DeviceScope::from_value, json::Value(nullptr)),
       "invalid type: null, expected struct DeviceScope at $"},
      {"scope tolerates relay members", reading(&DeviceScope::from_value, json::Value([] {
         // The lambda is called on the spot, because a row in the list needs an expression and
         // adding a member takes statements. The added relay member is ignored by DeviceScope,
         // whereas RemoteLink reports a member it does not know.
         auto s = scope();
         s["relay"] = 1;
         return s;
       }())),
       ""},
      {"revision above 32 bits",
       reading(
           &DeviceApprove::from_value,
           json::Object{{"id", kUuid}, {"fingerprint", "f"}, {"grant_revision", 4294967296ULL}, {"approved", true}}),
       "invalid value: integer `4294967296`, expected u32 at $.grant_revision"},
      {"relayed command without id", reading(&RemoteCommand::from_value, json::Object{{"kind", "k"}}),
       "missing field `command_id` at $"},
      {"answer ok as text", reading(&HostCallResolve::from_value, json::Object{{"nonce", "n"}, {"ok", "true"}}),
       "invalid type: string \"true\", expected a boolean at $.ok"},
      {"run id as a number", reading(&StopAndWait::from_value, json::Object{{"run_id", 5}}),
       "invalid type: integer `5`, expected a string at $.run_id"},
      {"skills as a map", reading(&SystemSkills::from_value, json::Object{{"skills", json::Object{}}}),
       "invalid type: map, expected a sequence at $.skills"},
      {"provider not text",
       reading(&ManagedSession::from_value,
               json::Object{{"endpoint", "e"}, {"token", "t"}, {"business_id", 1}, {"models", json::Object{{"m", 1}}}}),
       "invalid type: integer `1`, expected a string at $.models.m"},
      {"account without identity", reading(&AccountSession::from_value, json::Object{}), ""},
      {"identity as a number", reading(&AccountSession::from_value, json::Object{{"identity", 1}}),
       "invalid type: integer `1`, expected a string at $.identity"},
      {"context as text", reading(&StudioContextSet::from_value, json::Object{{"id", kUuid}, {"context", "x"}}),
       "invalid type: string \"x\", expected struct StudioSelection at $.context"},
      {"invoke arguments of any kind",
       reading(&StudioInvoke::from_value, json::Object{{"id", kUuid}, {"action", "a"}, {"arguments", "x"}}), ""},
      {"console level unknown, second line",
       reading(&StudioPreviewResolve::from_value,
               json::Object{{"nonce", "n"}, {"ok", true}, {"console", json::Array{line, bad_line}}}),
       "unknown variant `info`, expected one of `warning`, `error` at $.console[1].level"},
      {"preview answer without ok", reading(&StudioPreviewResolve::from_value, json::Object{{"nonce", "n"}}),
       "missing field `ok` at $"},
      {"environment locale unknown",
       reading(&read_studio_environment, json::Object{{"locale", "fr"}, {"theme", "dark"}}),
       "unknown variant `fr`, expected one of `vi`, `en` at $.locale"},
      {"guard of a number", reading(&UpdateGuard::from_value, 5),
       "invalid type: integer `5`, expected internally tagged enum UpdateGuard at $"},
      {"guard without operation", reading(&UpdateGuard::from_value, json::Object{}), "missing field `operation` at $"},
      {"guard operation a number", reading(&UpdateGuard::from_value, json::Object{{"operation", 1}}),
       "invalid type: integer `1`, expected variant identifier at $.operation"},
      {"guard operation unknown", reading(&UpdateGuard::from_value, json::Object{{"operation", "restart"}}),
       "unknown variant `restart`, expected one of `status`, `prepare`, `release`, `policy` at $.operation"},
      {"policy without its value", reading(&UpdateGuard::from_value, json::Object{{"operation", "policy"}}),
       "missing field `required` at $"},
      {"policy with another member",
       reading(&UpdateGuard::from_value, json::Object{{"operation", "policy"}, {"required", true}, {"x", 1}}),
       "unknown field `x`, expected `required` at $"},
      {"policy value as text",
       reading(&UpdateGuard::from_value, json::Object{{"operation", "policy"}, {"required", "yes"}}),
       "invalid type: string \"yes\", expected a boolean at $.required"},
      {"init protocol above 32 bits",
       reading(&RuntimeInit::from_value, json::Object{{"protocol_version", 4294967296ULL}}),
       "invalid value: integer `4294967296`, expected u32 at $.protocol_version"},
  };
  // Each reader runs here, not while the table is built. A mismatch prints the row's name and the
  // loop goes on to the next.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.message) << c.name;
}

// Absent and null optional members must read the same. The request check has stricter views on
// some of them, so callers that skip it depend on these defaults.
TEST(HostContractReader, OptionalMembersTakeTheirDefaults) {
  auto execute = scope();
  execute["reconcile_only"] = true;
  // An explicit null has to end up as no arguments, just like cloud_run_id and tool, which are not
  // named at all.
  execute["arguments"] = nullptr;
  auto read = DeviceExecute::from_value(execute);
  // Stops the test on failure, because the lines below dereference the result. The message is
  // streamed on failure alone, so error() is not touched when the read succeeded.
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->reconcile_only);
  EXPECT_FALSE(read->cancel);
  // Joined with or, so one member that is set fails the line, but the output does not say which
  // one it was.
  EXPECT_FALSE(read->cloud_run_id || read->expires_at || read->tool || read->arguments || read->fingerprint_scheme);
  // The scope is taken back out of the execute params and must hold the values that came in beside
  // the execute members.
  EXPECT_EQ(read->scope().fingerprint, "f");
  EXPECT_EQ(read->scope().generation, 1u);

  // The same expectation for context left out and context null: both read as no selection rather
  // than as an error.
  for (const json::Object& params : {json::Object{{"id", kUuid}}, json::Object{{"id", kUuid}, {"context", nullptr}}}) {
    auto context = StudioContextSet::from_value(params);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->context);
  }

  auto preview = StudioPreviewResolve::from_value(json::Object{{"nonce", "n"}, {"ok", false}, {"loaded", nullptr}});
  ASSERT_TRUE(preview);
  // A console that is not sent becomes an empty list, so users can loop over it without testing
  // for its presence first.
  EXPECT_TRUE(preview->console.empty());
  EXPECT_FALSE(preview->loaded || preview->image_base64 || preview->error);

  auto invoke = StudioInvoke::from_value(json::Object{{"id", kUuid}, {"action", "a"}, {"arguments", json::Object{}}});
  ASSERT_TRUE(invoke);
  EXPECT_FALSE(invoke->preview);

  auto answer = HostCallResolve::from_value(json::Object{{"nonce", "n"}, {"ok", true}, {"result", nullptr}});
  ASSERT_TRUE(answer);
  // A null result reads as no result even when ok is true, so code behind this reader cannot tell
  // the two apart.
  EXPECT_FALSE(answer->result);
}

TEST(HostContractReader, KeepsWhatItPassesOnWhole) {
  // The keys are deliberately out of alphabetical order. An object type that sorted its members
  // would put "a" first and fail the order test below.
  const json::Object grant{{"z", 1}, {"a", json::Array{true, nullptr}}, {"m", json::Object{{"k", "v"}}}};
  auto enable = RemoteEnable::from_value(json::Object{{"grant", grant}});
  ASSERT_TRUE(enable);
  // Compares the content, including the nested list with its null. The order is tested separately,
  // since equality of objects need not depend on it.
  EXPECT_EQ(enable->grant, grant);
  EXPECT_EQ(enable->grant.begin()->key(), "z");  // the member order main sent

  const json::Object command{{"command_id", "c"}, {"kind", "submit"}, {"body", json::Object{{"text", "t"}}}};
  auto bind = RemoteBind::from_value(json::Object{{"command", command}});
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->command, command);
  // Reads the command that bind kept whole in a second step. RemoteCommand takes command_id and
  // passes over kind and body, which is why they must survive in bind->command.
  auto relayed = RemoteCommand::from_value(bind->command);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->command_id, "c");

  auto linked = RemoteLink::from_value(link());
  ASSERT_TRUE(linked);
  // The token and the private key are reached through view(), and must come out exactly as sent,
  // with no trimming or decoding: "cGs=" stays "cGs=".
  EXPECT_EQ(linked->token.view(), std::string(64, 'a'));
  EXPECT_EQ(linked->identity.private_key.view(), "cGs=");
}

}  // namespace
}  // namespace kovra::runtime::host_contract
