// Sequence limits, capture stamps, evidence metadata and wire screenshots.

#include "kovra/tools_common/sequence.hpp"

#include <cstdio>
#include <cstdlib>

#include "kovra/base/base64.hpp"
#include "kovra/tools_common/contract.hpp"

namespace kovra::tools_common::sequence {
namespace {

// Ends the process, because a limit missing from the program's own schema leaves no value to go on
// with. The precision argument is needed since a string_view may lack a terminator.
[[noreturn]] void defective(std::string_view label) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(label.size()), label.data());
  std::fflush(stderr);
  std::abort();
}

// Accepts null and returns null for a non-object or a missing member, so lookups can be nested
// without a test at each level.
const json::Value* at(const json::Value* v, std::string_view name) {
  return v != nullptr && v->is_object() ? v->get_object().if_contains(name) : nullptr;
}

json::Value copy(const json::Value* v) { return v != nullptr ? *v : json::Value(); }

// A JSON whole number may be held as signed or unsigned, so 50 is accepted in either form. A
// negative number, a fraction or a missing member ends in defective.
std::uint64_t whole(const json::Value* v, std::string_view label) {
  if (v != nullptr && v->is_uint64()) return v->get_uint64();
  if (v != nullptr && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  defective(label);
}

}  // namespace

// The limits are read from the protocol schema instead of being repeated here, so a schema change
// reaches this code. Both members must exist in both definitions.
Limits limits(Kind kind) {
  const json::Value definition =
      protocol::schema_definition(kind == Kind::browser ? "BrowserSequence" : "ComputerSequence");
  Limits out;
  out.max_actions = whole(at(at(at(&definition, "properties"), "actions"), "maxItems"), "Sequence maxItems");
  out.deadline_seconds = whole(at(&definition, "x-kovra-deadline-seconds"), "Sequence deadline");
  return out;
}

void stamp_capture(json::Object& observation, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  json::Value stamp;
  // A clock set before 1970 gives a null stamp instead of a negative one; the member is written in
  // either case.
  if (since.count() >= 0) {
    stamp = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }
  observation["captured_at_ms"] = std::move(stamp);
}

// Builds a record with a fixed set of members. Whatever the observation lacks is written as null,
// so readers can tell "not reported" from false or 0.
json::Value observation_metadata(std::string_view source, const json::Value& observation) {
  const json::Value* o = &observation;
  const json::Value* projection = at(o, "projection");
  const json::Value* semantic_page = at(o, "semantic_page");
  json::Value scope;
  // Presence decides, not content: an element_scope that is null still wins over the projection.
  // Without either, the scope is null.
  if (o->is_object() && o->get_object().contains("element_scope"))
    scope = copy(at(o, "element_scope"));
  else if (projection != nullptr)
    scope = *projection;
  json::Object coverage;
  coverage["next_element_offset"] = copy(at(o, "next_element_offset"));
  coverage["next_semantic_offset"] = copy(at(semantic_page, "next_offset"));
  coverage["next_tree_cursor"] = copy(at(semantic_page, "next_tree_cursor"));
  coverage["collection_truncated"] = copy(at(o, "collection_truncated"));
  // Three nested lookups; if accessibility or node_enumeration is absent, completeness comes out
  // as null, which does not claim a full tree.
  coverage["semantic_tree_complete"] = copy(at(at(at(o, "accessibility"), "node_enumeration"), "complete"));
  json::Object out;
  out["source"] = std::string(source);
  out["id"] = copy(at(o, "observation_id"));
  out["captured_at_ms"] = copy(at(o, "captured_at_ms"));
  out["source_observation_id"] = copy(at(projection, "source_observation_id"));
  out["session_generation"] = copy(at(o, "session_generation"));
  out["document_id"] = copy(at(o, "document_id"));
  out["scope"] = std::move(scope);
  out["coverage"] = std::move(coverage);
  return out;
}

// The MIME type is taken on the caller's word; the image bytes are encoded without being
// inspected.
WireScreenshot WireScreenshot::from_screenshot(std::string_view bytes, std::string_view mime) {
  return WireScreenshot{std::string(mime), base64::encode(bytes)};
}

json::Value WireScreenshot::to_value() const {
  json::Object out;
  out["mime"] = mime;
  out["base64"] = base64;
  return out;
}

}  // namespace kovra::tools_common::sequence
