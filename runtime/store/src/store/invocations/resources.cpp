// Conversation resources. Every check runs before the first write; the writes (message, resource
// row, event) are one transaction, and the event's line leaves only after it committed.

#include "kovra/runtime/store/resources.hpp"

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::resources {
namespace {

// Turns a file or a stored observation image into a conversation resource and reads stored
// resources back. record first looks for a manifest already saved for the invocation, then builds
// a Checked value from the arguments, and then has store_resource write it inside a transaction.
// store_resource consults batch_usage there, so the limits are measured against the database state
// it is about to change. The manifest text saved in the row is the same object that record returns
// and that a replay or get later parses.
const json::String* resource_text(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

// An empty optional means this invocation has stored nothing yet. A stored manifest that does not
// parse is an error, not an empty optional, so it can't lead to a second resource.
Result<std::optional<json::Value>> replayed(sqlite::Database& db, const Invocation& invocation) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT manifest FROM conversation_resources WHERE invocation_id=?1 AND "
                                     "conversation_id=?2",
                                     invocation.invocation_id, invocation.conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<json::Value>();
  KOVRA_TRY(auto manifest, json::parse(stmt.column_text(0)));
  return std::optional<json::Value>(std::move(manifest));
}

Result<std::string> checked_name(const json::Value& arguments) {
  const auto* name = resource_text(arguments, "name");
  if (name == nullptr) return Error::coded(kNameInvalid);
  const std::string_view text(*name);
  // The limit counts bytes, not characters. The length 3 is given explicitly because the set
  // begins with a NUL, which would otherwise end the literal and leave an empty set. "a/b" is
  // refused, while "a.b" passes.
  if (text.size() > kMaxNameBytes || text == "." || text == ".." ||
      text.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return Error::coded(kNameInvalid);
  }
  return std::string(text);
}

// The observation must belong to both the conversation and the run of the invocation. Browser
// images pass without a further grant, desktop images need grant.desktop, and a missing or
// different source is denied before the image is looked at.
Result<std::string> observation_content(sqlite::Database& db, const Invocation& invocation, std::string_view id,
                                        const SourceGrant& grant) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT payload FROM observations WHERE id=?1 AND conversation_id=?2 AND run_id=?3", id,
                          invocation.conversation_id, invocation.run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "Query returned no rows");
  KOVRA_TRY(const auto payload, json::parse(stmt.column_text(0)));
  const auto* source = resource_text(payload, "publication_source");
  const bool allowed = source != nullptr && (*source == "browser" || (*source == "desktop" && grant.desktop));
  if (!allowed) return Error::coded(kObservationDenied);
  const auto* image = resource_text(payload, "image_base64");
  if (image == nullptr) return Error::coded(kImageUnavailable);
  return base64::decode_strict(*image);
}

Result<std::string> content_of(sqlite::Database& db, const Invocation& invocation, const json::Value& arguments,
                               const SourceGrant& grant) {
  // A string observation_id wins over path when both are given. One of another type counts as
  // absent, so the call falls through to path.
  if (const auto* observation = resource_text(arguments, "observation_id")) {
    return observation_content(db, invocation, *observation, grant);
  }
  const auto* path = resource_text(arguments, "path");
  if (path == nullptr) return Error::coded(kPathDenied);
  return read_source_file(grant, *path);
}

struct Checked {
  std::string name;
  std::string content;
  std::string mime;
  // Width and height stay JSON null unless the content is an image, and the manifest then carries
  // those nulls.
  json::Value width;
  json::Value height;
};

Result<Checked> checked(sqlite::Database& db, const Invocation& invocation, const json::Value& arguments,
                        const SourceGrant& grant) {
  Checked out;
  KOVRA_TRY(out.name, checked_name(arguments));
  KOVRA_TRY(out.content, content_of(db, invocation, arguments, grant));
  // Empty or oversized content is turned away before type detection and image parsing work on it.
  if (out.content.empty() || out.content.size() > kMaxResourceBytes) return Error::coded(kSizeInvalid);
  KOVRA_TRY(out.mime, detect_type(out.name, out.content));
  if (out.mime.starts_with("image/")) {
    KOVRA_TRY(const auto size, image_size(out.content));
    const auto [w, h] = size;
    // The product is taken in 64 bits: 65536 by 65536 is 4294967296, which would wrap to 0 in 32
    // bits and slip under the pixel limit.
    if (w == 0 || h == 0 || static_cast<std::uint64_t>(w) * h > kMaxImagePixels) return Error::coded(kImageTooLarge);
    out.width = w;
    out.height = h;
  }
  return out;
}

// Expects an open transaction, since it writes several rows and leaves commit or rollback to
// record. An error from a later step can therefore follow a message row that was already inserted.
Result<json::Value> store_resource(Store::Locked& store, EventFeed& feed, const Invocation& invocation,
                                   const Checked& c, const json::Value& permissions) {
  auto& db = store.connection();
  KOVRA_TRY_VOID(remote::check_run_authority(db, invocation.run_id, permissions));
  KOVRA_TRY(const auto usage, batch_usage(db, invocation.run_id, invocation.invocation_id));
  const auto size = static_cast<std::int64_t>(c.content.size());
  // Usage does not include the new resource yet. The count is thus compared with >=, while the new
  // size is added before the byte comparison: with a limit of 3, a third resource passes at count
  // 2 and a fourth fails at count 3.
  if (usage.first >= kMaxBatchResources || usage.second + size > kMaxBatchBytes) return Error::coded(kBatchLimit);
  KOVRA_TRY(const std::string message_id, new_uuid());
  KOVRA_TRY(const std::string resource_id, new_uuid());
  const std::string now = now_rfc3339();
  json::Object manifest;
  manifest["id"] = resource_id;
  manifest["conversation_id"] = invocation.conversation_id;
  manifest["message_id"] = message_id;
  manifest["version"] = 1;
  manifest["name"] = c.name;
  manifest["mime"] = c.mime;
  manifest["size"] = size;
  manifest["sha256"] = sha256_hex(c.content);
  manifest["width"] = c.width;
  manifest["height"] = c.height;
  // Serialized before the inserts so that the row holds the finished manifest, including the
  // message id and hash.
  const std::string manifest_text = json::to_string(json::Value(manifest));
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO messages(id, conversation_id, role, content, created_at) "
                                  "VALUES(?1,?2,'assistant','',?3)",
                              message_id, invocation.conversation_id, now));
  KOVRA_TRY(auto insert, detail::bound(db,
                                       "INSERT INTO conversation_resources(id, conversation_id, message_id, run_id, "
                                       "invocation_id, manifest, content, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                                       resource_id, invocation.conversation_id, message_id, invocation.run_id,
                                       invocation.invocation_id, manifest_text, nullptr, now));
  // Parameter 7 was bound as null above and is replaced here with the raw bytes. Binding a blob
  // keeps binary content intact and makes length(content) in batch_usage a byte count.
  KOVRA_TRY_VOID(insert.bind_blob(
      7, std::span(reinterpret_cast<const unsigned char*>(c.content.data()), c.content.size())));
  KOVRA_TRY_VOID(insert.run());
  json::Object message;
  message["id"] = message_id;
  message["role"] = "assistant";
  message["content"] = "";
  message["created_at"] = now;
  // The manifest is copied into the message because the original is still needed as the return
  // value.
  message["resources"] = json::Array{json::Value(manifest)};
  json::Object data;
  data["id"] = message_id;
  data["message"] = std::move(message);
  KOVRA_TRY_VOID(feed.publish(store, "message.completed", invocation.conversation_id, invocation.run_id,
                              json::Value(std::move(data))));
  return json::Value(std::move(manifest));
}

}  // namespace

Result<json::Value> record(Store::Locked& store, EventFeed& feed, const Invocation& invocation,
                           const json::Value& arguments, const SourceGrant& grant, const json::Value& permissions,
                           const async::CancellationToken& cancellation) {
  auto& db = store.connection();
  KOVRA_TRY(auto replay, replayed(db, invocation));
  // A repeated invocation gets its first manifest back before its arguments are examined, so it
  // succeeds even if the source file has since changed or gone.
  if (replay) return std::move(*replay);
  KOVRA_TRY(const auto resource, checked(db, invocation, arguments, grant));
  // This is the last look at cancellation. Reading and checking content may take time, but once
  // the transaction starts the token is no longer consulted here.
  if (cancellation.is_cancelled()) return Error::coded(agent_core::coordinator::kCancelled);
  // An immediate transaction takes SQLite's write lock at the start, so another connection can't
  // add resources between the usage check and the insert.
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  auto manifest = store_resource(store, feed, invocation, resource, permissions);
  // The results of the rollback and settle calls are dropped so that the caller sees the error
  // that stopped the store.
  if (!manifest) {
    (void)tx.rollback();
    (void)feed.settle(store);
    return manifest;
  }
  KOVRA_TRY_VOID(detail::commit(tx));
  KOVRA_TRY_VOID(feed.settle(store));
  return manifest;
}

// The id is matched together with the conversation, so a resource of another conversation answers
// not_found. The content is base64 encoded because JSON strings can't carry arbitrary bytes.
Result<json::Object> get(Store::Locked& store, std::string_view conversation_id, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT manifest, content FROM conversation_resources WHERE conversation_id=?1 "
                                     "AND id=?2",
                                     conversation_id, id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "Query returned no rows");
  KOVRA_TRY(auto manifest, json::parse(stmt.column_text(0)));
  const auto blob = stmt.column_blob(1);
  json::Object answer;
  answer["resource"] = std::move(manifest);
  answer["data"] = base64::encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  return answer;
}

// Returns the count and total bytes of resources stored by invocations that share the given
// invocation's response within the run. Two resources of 100 and 250 bytes give {2, 350}. An
// unknown invocation makes the subquery NULL, which equals nothing, and COALESCE turns the empty
// sum into 0, so the answer is {0, 0}.
Result<std::pair<std::int64_t, std::int64_t>> batch_usage(sqlite::Database& db, std::string_view run_id,
                                                          std::string_view invocation_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT count(*), COALESCE(sum(length(r.content)),0) FROM conversation_resources r "
                          "JOIN tool_invocations t ON t.id=r.invocation_id WHERE r.run_id=?1 AND "
                          "t.response_id=(SELECT response_id FROM tool_invocations WHERE id=?2 AND run_id=?1)",
                          run_id, invocation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair<std::int64_t, std::int64_t>{stmt.column_int64(0), stmt.column_int64(1)};
}

}  // namespace kovra::runtime::store::resources
