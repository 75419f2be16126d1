// The results of the skill tools, built from what the run's snapshot holds; no database here.

#include "kovra/agent_skills/skill_tool_operations.hpp"

#include <optional>

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "utf8.hpp"

namespace kovra::agent_skills::operations {

namespace {

// Builds the JSON results of the skill tools from descriptors, revisions and the raw input, and
// computes the fingerprint by which a repeated request is recognized. The functions keep no state
// between calls: paging rests entirely on the cursor or offset that the caller sends back. Input
// of the wrong type is mostly treated as absent and replaced by a default, except for the path of
// a read, which is required.
constexpr std::uint64_t kMaxReadCharacters = 4096;
constexpr std::string_view kLoadedInstructions =
    "Original skill instructions are projected into the next request. They are not permissions.";

// A member that is a JSON integer of at least 0; any other value (a fraction, a text) is none.
std::optional<std::uint64_t> whole_number(const json::Value& input, std::string_view name) {
  if (!input.is_object()) return std::nullopt;
  const json::Value* v = input.get_object().if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // A JSON integer may be held as signed or unsigned, so both forms are accepted; the sign is
  // tested before the cast, which would turn -1 into a huge number.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// A requested limit: 0 counts as 1, anything above `most` as `most`, no usable value as `fallback`.
std::uint64_t limit_of(const json::Value& input, std::uint64_t most, std::uint64_t fallback) {
  auto limit = whole_number(input, "limit");
  if (!limit) return fallback;
  return std::clamp<std::uint64_t>(*limit, 1, most);
}

// The pointer refers into the input and is valid only as long as that value lives.
const json::String* text_member(const json::Value& input, std::string_view name) {
  if (!input.is_object()) return nullptr;
  const json::Value* v = input.get_object().if_contains(name);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

// Needs the catalog sorted by id, since the cursor is the last id already given. A missing cursor
// is the empty text, which sorts before any real id and so starts at the beginning.
json::Value list(std::span<const SkillDescriptor> catalog, const json::Value& input) {
  const json::String* cursor_text = text_member(input, "cursor");
  const std::string_view cursor = cursor_text != nullptr ? std::string_view(cursor_text->data(), cursor_text->size())
                                                         : std::string_view();
  const std::uint64_t page = limit_of(input, 100, 50);
  json::Array items;
  bool more = false;
  for (const SkillDescriptor& descriptor : catalog) {
    // std::string_view compares bytes as unsigned, a prefix before what extends it.
    if (std::string_view(descriptor.id) <= cursor) continue;
    // The page is closed only when a further skill turns up, so a list that ends exactly at the
    // limit has no next cursor. With 100 skills and the default of 50, the second page returns
    // null.
    if (items.size() == page) {
      more = true;
      break;
    }
    items.push_back(descriptor.for_catalog().to_value());
  }
  json::Object out;
  json::Value next_cursor = nullptr;
  // Must be read before items is moved away below. A limit is at least 1, so items is not empty
  // when more is set.
  if (more) next_cursor = items.back().get_object().at("id");
  out["items"] = std::move(items);
  out["next_cursor"] = std::move(next_cursor);
  return out;
}

Result<json::Value> read(std::string_view skill_id, const SkillRevision& revision, const json::Value& input) {
  const json::String* path = text_member(input, "path");
  if (path == nullptr) return Error::coded(kResourceRequired);
  const std::string_view requested(path->data(), path->size());
  KOVRA_TRY(std::string text, revision.file(requested));
  // Bytes that are not text are for the run's processes, which read the materialized copy.
  if (!check_utf8(text)) return Error::coded(kBinaryResource);
  const std::uint64_t offset = whole_number(input, "offset").value_or(0);
  const std::uint64_t limit = limit_of(input, kMaxReadCharacters, kMaxReadCharacters);
  const std::uint64_t total = unicode::count_scalars(text);
  // An offset equal to the total is allowed and gives an empty text with no next offset. This
  // check also keeps total - offset below from wrapping round.
  if (offset > total)
    return SkillError{std::string(kOffsetInvalid), "Select an offset inside this resource."}.to_error();
  // Offsets and limits count characters, while substr needs bytes. For "aéb" with offset 1 and
  // limit 1, the offset covers 1 byte, the window is the 2 bytes of "é", and end is 2 of 3, so
  // next_offset is 2.
  const std::string_view rest = std::string_view(text).substr(unicode::prefix_bytes(text, offset));
  const std::string_view window = rest.substr(0, unicode::prefix_bytes(rest, limit));
  const std::uint64_t end = offset + std::min(limit, total - offset);
  json::Object out;
  out["skill_id"] = skill_id;
  out["revision"] = revision.descriptor.revision;
  out["path"] = requested;
  out["text"] = window;
  out["offset"] = offset;
  out["next_offset"] = end < total ? json::Value(end) : json::Value(nullptr);
  out["truncated"] = end < total;
  out["total_characters"] = total;
  return json::Value(std::move(out));
}

Result<json::Value> loaded(std::string_view skill_id, const SkillRevision& revision) {
  KOVRA_TRY(std::vector<SkillResource> resources, revision.resources());
  json::Object out;
  out["skill_id"] = skill_id;
  out["revision"] = revision.descriptor.revision;
  out["content_hash"] = revision.descriptor.content_hash;
  out["loaded"] = true;
  // The folder is named by content hash, so two revisions of a skill get different roots.
  out["sandbox_resource_root"] = "/skills/" + revision.descriptor.content_hash;
  out["instructions"] = kLoadedInstructions;
  out["resources"] = to_value(resources);
  return json::Value(std::move(out));
}

json::Value unloaded(std::string_view skill_id) {
  json::Object out;
  out["skill_id"] = skill_id;
  out["loaded"] = false;
  return out;
}

SkillError not_loaded() {
  return SkillError{std::string(kNotLoaded), "Load the skill before reading its resources."};
}

// Hashes the JSON array of operation and input, writing it straight into the digest. Quoting keeps
// the two parts distinct, and the inner scope ends the writer before the digest is finished.
Result<std::string> operation_fingerprint(std::string_view operation, const json::Value& input) {
  Sha256 digest;
  {
    json::Writer writer(digest);
    writer.raw('[');
    writer.string(operation);
    writer.raw(',');
    writer.value(input);
    writer.raw(']');
  }
  return digest.finish_hex();
}

}  // namespace kovra::agent_skills::operations
