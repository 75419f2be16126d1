// Resource transfers through `remote.control` against the loopback relay: one transfer per
// resource however many ask at once, at most two transfers at a time, the checks of what arrives,
// the relay's refusals and failures with and without a kept reply, and the relay that offers no
// resources.

#include <gtest/gtest.h>

#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/remote_control/controller_requests.hpp"
#include "runtime/remote_controller_fixture.hpp"

namespace kovra::runtime::remote_control {
namespace {

using kovra::testing::RelayResource;

constexpr std::string_view kMessage = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

// The `%012d` pads `n` to the last twelve digits, so `resource_id(1)` ends in `000000000001` and
// the text keeps the 36-character shape of a UUID, which fits the buffer with its terminator.
std::string resource_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "eeeeeeee-eeee-4eee-8eee-%012d", n);
  return text;
}

// Size and digest are computed from `content`, so a record agrees with its bytes until a test
// alters one of the two. For "the content" the size is 11.
json::Value record_of(const std::string& id, const std::string& content) {
  return json::Object{{"id", id},           {"conversation_id", kConversation},
                      {"message_id", kMessage}, {"version", 1},
                      {"name", "photo.jpg"}, {"mime", "image/jpeg"},
                      {"size", static_cast<std::int64_t>(content.size())},
                      {"sha256", sha256_hex(content)},
                      {"width", nullptr},   {"height", nullptr}};
}

class ResourceTransfer : public ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // This must come before the first request of a test, because the controller asks for the
    // relay's features once and keeps to that answer.
    relay_->set_device_features(json::Array{json::Value("agents.v1"), json::Value("resources.v1")});
  }

  // A staged resource `n` of `content`, with a preview of `preview` bytes.
  RelayResource stage(int n, const std::string& content, const std::string& preview = "jpeg bytes") {
    // The preview's digest is taken over the raw bytes while `data` holds their base64 form. The
    // caller gets its own value back, so a test that changes it has to call `put_resource` again
    // before the relay serves the change.
    RelayResource resource;
    resource.host_id = kHostA;
    resource.conversation_id = kConversation;
    resource.id = resource_id(n);
    resource.record = record_of(resource.id, content);
    resource.content = content;
    resource.preview = json::Object{{"data", base64::encode(preview)}, {"sha256", sha256_hex(preview)},
                                    {"mime", "image/jpeg"}, {"width", 4}};
    relay_->put_resource(resource);
    return resource;
  }

  static json::Value ask(int n, bool preview = false) {
    return json::Object{{"action", "resource.get"},
                        {"value", json::Object{{"host_id", kHostA}, {"conversation_id", kConversation},
                                               {"id", resource_id(n)}, {"preview", preview}}}};
  }
  // Returns while the request is still running, which is what lets a test have several in flight.
  // `get` instead waits for the answer, so it can't be used to make requests overlap.
  async::JoinHandle<Result<json::Value>> start(int n, bool preview = false) {
    return async::spawn(host->executor(), handle_control(host, ask(n, preview)));
  }
  std::string get(int n, bool preview = false) { return shown(run(handle_control(host, ask(n, preview)))); }
  static std::string joined(async::JoinHandle<Result<json::Value>>& handle) {
    // The bounded wait turns a transfer that hangs into a failed comparison with "never ended"
    // instead of a test run that stops here.
    auto done = handle.join_blocking(60s);
    if (!done) return "never ended";
    return shown(std::move(*done).value());
  }
  std::size_t resource_rows() { return f.rows("SELECT key FROM remote_cache WHERE kind='resource'").size(); }
  // The content route answers with raw bytes, so the JSON reply's content type is replaced. The
  // delay holds the transfer open long enough for another request to arrive meanwhile.
  static RelayReply slow_content(const std::string& content, std::chrono::milliseconds delay) {
    auto reply = RelayReply::json(200, content);
    reply.content_type = "application/octet-stream";
    reply.delay = delay;
    return reply;
  }
};

// Tests compare the whole text, so a reply with an extra field or another record fails as surely
// as one with wrong bytes.
std::string content_reply(const RelayResource& resource) {
  return json::to_string(json::Object{{"resource", resource.record}, {"data", base64::encode(resource.content)}});
}

TEST_F(ResourceTransfer, ConcurrentRequestsForOneResourceShareOneTransfer) {
  const auto resource = stage(1, "the content");
  // Without the 300 ms delay the first transfer could end before the second request starts, and
  // the two would rightly make two transfers.
  relay_->script(RelayRoute::resource_content, slow_content(resource.content, 300ms));
  auto first = start(1);
  auto second = start(1);
  EXPECT_EQ(joined(first), content_reply(resource));
  EXPECT_EQ(joined(second), content_reply(resource));
  // Sharing covers the whole sequence and not just the download: prepare, status and content are
  // each asked once for the two callers.
  EXPECT_EQ(relay_->count(RelayRoute::resource_prepare), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_status), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_content), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
  EXPECT_EQ(resource_rows(), 1u);
  // The flight's entry went with its end: the next request transfers again.
  EXPECT_EQ(get(1), content_reply(resource));
  EXPECT_EQ(relay_->count(RelayRoute::resource_content), 2u);
  // The preview is another transfer, kept under its own key; the relay was asked once whether it
  // offers resources.
  auto preview = json::parse(get(1, true));
  // The streamed `get` is evaluated only when the assertion fails, so a passing run makes one
  // preview request here.
  ASSERT_TRUE(preview) << get(1, true);
  EXPECT_EQ(preview->at("resource"), resource.record);
  // The width of 4 comes from the staged preview; the record's own width is null.
  EXPECT_EQ(preview->at("width"), 4);
  EXPECT_EQ(resource_rows(), 2u);
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
}

TEST_F(ResourceTransfer, ContentOneByteShortFailsEveryWaiterAndIsNotKept) {
  const auto resource = stage(1, "the content");
  // Ten bytes arrive where the record promises eleven. The delay again makes both callers wait on
  // the same transfer, so both must receive its error.
  relay_->script(RelayRoute::resource_content, slow_content("the conten", 300ms));
  auto first = start(1);
  auto second = start(1);
  EXPECT_EQ(joined(first), "error: remote_resource_integrity");
  EXPECT_EQ(joined(second), "error: remote_resource_integrity");
  EXPECT_EQ(relay_->count(RelayRoute::resource_content), 1u);
  EXPECT_EQ(cache_count(), 0u);
}

TEST_F(ResourceTransfer, AThirdTransferWaitsWhileTwoRun) {
  const std::string content = "same bytes";
  // The three resources share their content so that the same scripted reply passes the digest
  // check whichever of them asks for it.
  for (int n = 1; n <= 3; ++n) stage(n, content);
  relay_->script(RelayRoute::resource_content, slow_content(content, 800ms), 3);
  auto a = start(1);
  auto b = start(2);
  // The third request starts only once both others are inside their content download. Starting it
  // earlier would leave open which two of the three got to run.
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::resource_content, 2));
  auto c = start(3);
  std::this_thread::sleep_for(300ms);
  // After 300 ms the first two are still held by their 800 ms replies. A prepare count of 2 shows
  // that the third waits before its first resource call, not just before its download.
  EXPECT_EQ(relay_->count(RelayRoute::resource_prepare), 2u);
  for (auto* handle : {&a, &b, &c}) EXPECT_NE(joined(*handle).find("\"resource\""), std::string::npos);
  EXPECT_EQ(relay_->count(RelayRoute::resource_prepare), 3u);
}

TEST_F(ResourceTransfer, WhatArrivesIsCheckedAgainstTheRecord) {
  struct Case {
    std::string name;
    // Applied to a correct staged resource, so each case departs from a valid one in a single
    // respect and the error can be put down to that.
    std::function<void(RelayResource&)> change;
    bool preview;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"preview of another mime", [](RelayResource& r) { r.preview->as_object()["mime"] = "image/png"; }, true,
       "error: remote_resource_integrity"},
      {"preview not matching its digest",
       [](RelayResource& r) { r.preview->as_object()["sha256"] = std::string(64, '0'); }, true,
       "error: remote_resource_integrity"},
      {"preview over 10 MiB",
       [](RelayResource& r) {
         // 10485761 is 10 * 1024 * 1024 + 1, one byte over the limit. The digest is recomputed
         // along with the data, so the size is the only thing left to refuse.
         const std::string big(10485761, 'p');
         r.preview->as_object()["data"] = base64::encode(big);
         r.preview->as_object()["sha256"] = sha256_hex(big);
       },
       true, "error: remote_resource_integrity"},
      {"content not matching its digest", [](RelayResource& r) { r.content[0] = 'X'; }, false,
       "error: remote_resource_integrity"},
      {"record of another resource", [](RelayResource& r) { r.record.as_object()["id"] = resource_id(99); }, false,
       "error: remote_resource_integrity"},
      {"record breaking the contract", [](RelayResource& r) { r.record.as_object()["extra"] = 1; }, false,
       "error: remote_protocol_unsupported"},
      {"status failed", [](RelayResource& r) { r.status = "failed"; }, false, "error: remote_resource_transfer_failed"},
      {"status pending, nothing kept", [](RelayResource& r) { r.status = "pending"; }, false,
       "error: remote_resource_not_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Staging the same id again replaces what the previous case left at the relay; the changed
    // copy is then put over it.
    auto resource = stage(1, "the content");
    c.change(resource);
    relay_->put_resource(resource);
    EXPECT_EQ(get(1, c.preview), c.expected);
    // An empty cache after each case also keeps the cases independent: the pending one expects an
    // error precisely because there is no kept reply to fall back on.
    EXPECT_EQ(cache_count(), 0u);
  }
}

TEST_F(ResourceTransfer, AKeptReplyAnswersANotReadyOrFailingRelayButNotAFailedResource) {
  const auto resource = stage(1, "the content");
  // Fills the cache with the reply that the cases below either fall back on or must not use.
  ASSERT_EQ(get(1), content_reply(resource));
  struct Case {
    std::string name;
    std::function<void()> relay_state;
    std::string expected;
  };
  // A pending status, a 503 and a broken connection say nothing final about the resource, so the
  // kept reply answers. A 409, a 400 and a failed status are the relay's verdict and reach the
  // caller as errors.
  const std::vector<Case> cases = {
      {"pending",
       [&] {
         // Works on a copy, since `resource` itself is put back after each case and supplies the
         // expected reply.
         auto r = resource;
         r.status = "pending";
         relay_->put_resource(r);
       },
       content_reply(resource)},
      {"503 at prepare", [&] { relay_->script(RelayRoute::resource_prepare, RelayReply::code(503, "remote_busy")); },
       content_reply(resource)},
      {"cut off at status", [&] { relay_->script(RelayRoute::resource_status, RelayReply::reset_mid_body()); },
       content_reply(resource)},
      {"409 at prepare",
       [&] { relay_->script(RelayRoute::resource_prepare, RelayReply::code(409, "remote_conflict")); },
       "error: remote_conflict"},
      {"400 at status", [&] { relay_->script(RelayRoute::resource_status, RelayReply::code(400, "remote_bad")); },
       "error: remote_bad"},
      {"failed",
       [&] {
         auto r = resource;
         r.status = "failed";
         relay_->put_resource(r);
       },
       "error: remote_resource_transfer_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.relay_state();
    EXPECT_EQ(get(1), c.expected);
    // The row also survives the cases that end in an error, so those refusals hide the kept reply
    // for one request without deleting it.
    EXPECT_EQ(resource_rows(), 1u);
    // Removing the script and restoring the resource returns the relay to its good state, so that
    // no case inherits the trouble of the one before.
    relay_->clear_scripts();
    relay_->put_resource(resource);
  }
}

TEST_F(ResourceTransfer, ARefusedResourceEmptiesTheWholeCache) {
  stage(1, "the content");
  ASSERT_NE(get(1).find("\"resource\""), std::string::npos);
  // A row of kind `read` has nothing to do with the resource. Its disappearance shows that a 404
  // clears everything and not only the refused resource's row.
  f.exec("INSERT INTO remote_cache VALUES('" + std::string(64, 'a') + "','read','{}','2020-01-01T00:00:00Z')");
  relay_->script(RelayRoute::resource_prepare, RelayReply::code(404, "remote_not_found"));
  EXPECT_EQ(get(1), "error: remote_not_found");
  EXPECT_EQ(cache_count(), 0u);
}

TEST_F(ResourceTransfer, ALargeContentReachesTheCallerButReplacesNoKeptRow) {
  stage(1, "small");
  ASSERT_NE(get(1).find("\"resource\""), std::string::npos);
  // The rows themselves are compared later, not their number, so dropping the small reply in
  // favour of the large one would be noticed.
  const auto kept = cache_rows();
  // 9,000,000 bytes become 12,000,000 characters in base64, so the reply to be kept is a third
  // larger than the content.
  const auto large = stage(2, std::string(9 * 1000 * 1000, 'L'));
  EXPECT_EQ(get(2), content_reply(large));
  EXPECT_EQ(cache_rows(), kept);
}

TEST_F(ResourceTransfer, ARelayWithoutResourcesIsAskedOnce) {
  relay_->set_device_features(json::Array{json::Value("agents.v1")});
  stage(1, "the content");
  EXPECT_EQ(get(1), "error: remote_protocol_unsupported");
  // The relay now offers resources, yet the next request is still refused, because the first
  // feature answer stands. The single `list_devices` call confirms it.
  relay_->set_device_features(json::Array{json::Value("resources.v1")});
  EXPECT_EQ(get(1), "error: remote_protocol_unsupported");
  EXPECT_EQ(relay_->count(RelayRoute::list_devices), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_prepare), 0u);
}

}  // namespace
}  // namespace kovra::runtime::remote_control
