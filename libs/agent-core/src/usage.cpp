// Request identity, prefix hash and the binding of measured usage.
#include "kovra/agent_core/usage.hpp"

#include <array>

#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::usage {
namespace {

using agent_types::context::ContextUsage;
using agent_types::context::Message;
using agent_types::context::Part;

// The message as the prefix hash sees it: without usage, every inline image or attachment as the
// reference it becomes once archived. Image data is hashed, never copied.
Message hashed_form(const Message& m) {
  // Fields are copied one by one so that context_usage stays out: bind stores the hash inside that
  // field, and hashing it too would change the result once the message is bound.
  Message copy;
  copy.role = m.role;
  copy.provider = m.provider;
  copy.observation_for = m.observation_for;
  copy.parts.reserve(m.parts.size());
  for (const Part& part : m.parts) {
    if (const auto* image = part.get<Part::Image>()) {
      copy.parts.emplace_back(Part::ImageReference{image->mime, image->data.sha256_hex()});
    } else if (const auto* attachment = part.get<Part::ImageAttachment>()) {
      copy.parts.emplace_back(Part::ImageReference{attachment->mime, attachment->sha256});
    } else {
      copy.parts.push_back(part);
    }
  }
  return copy;
}

// Adds one message to the digest as an 8-byte length followed by its JSON. The length keeps
// message boundaries part of the hash, and since it comes first, the JSON is built whole in
// scratch, which callers pass again to reuse its memory.
void feed(Sha256& digest, const Message& m, std::string& scratch) {
  scratch.clear();
  json::StringSink sink(scratch);
  hashed_form(m).to_json(sink);
  std::array<char, 8> length{};
  std::uint64_t n = scratch.size();
  // Lowest byte first, whatever the machine's byte order: a length of 300 gives 2C 01 and six zero
  // bytes.
  for (char& byte : length) {
    byte = static_cast<char>(n & 0xFF);
    n >>= 8;
  }
  digest.write(std::string_view(length.data(), length.size()));
  digest.write(scratch);
}

// Counts only parts already held as references; inline images and attachments add nothing here,
// although the hash sees them as references.
std::uint64_t image_references(const Message& m) {
  std::uint64_t n = 0;
  for (const Part& p : m.parts) n += p.get<Part::ImageReference>() != nullptr;
  return n;
}

// A JSON integer from 1 to the largest unsigned 64-bit value; a float never qualifies.
std::optional<std::uint64_t> positive_count(const json::Object& counts, std::string_view name) {
  const json::Value* v = counts.if_contains(boost::json::string_view(name.data(), name.size()));
  if (v == nullptr) return std::nullopt;
  // Boost.JSON's parser yields int64 for integers that fit it and uint64 only above that, so both
  // kinds are accepted.
  if (v->is_uint64()) return v->get_uint64() > 0 ? std::optional(v->get_uint64()) : std::nullopt;
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

Result<std::string> identity(const agent_types::settings::Settings& settings, std::string_view system,
                             std::span<const agent_types::ToolDefinition> tools,
                             std::span<const PinnedMessage> pinned) {
  std::string pairs = "[";
  json::StringSink sink(pairs);
  for (const auto& [sequence, message] : pinned) {
    // The opening bracket alone has size 1, so a comma is written only once a pair is there:
    // [[3,{...}],[7,{...}]].
    if (pairs.size() > 1) pairs += ',';
    pairs += '[' + std::to_string(sequence) + ',';
    message.to_json(sink);
    pairs += ']';
  }
  pairs += ']';
  return identity_of_pairs(settings, system, tools, pairs);
}

// Written straight into the digest: [1,settings,system,[tools],pairs].
Result<std::string> identity_of_pairs(const agent_types::settings::Settings& settings, std::string_view system,
                                      std::span<const agent_types::ToolDefinition> tools,
                                      std::string_view pinned_pairs) {
  json::Value written = settings.to_value();
  if (auto* object = written.if_object()) {
    // Boost's erase moves the last member into the hole, the order the identity is defined by.
    object->erase("minimum_context_window");
  }
  Sha256 digest;
  digest.write("[1,");
  json::write(digest, written);
  digest.write(",");
  {
    json::Writer w(digest);
    w.string(system);
  }
  digest.write(",[");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) digest.write(",");
    tools[i].to_json(digest);
  }
  digest.write("],");
  // Goes in verbatim and unchecked: the caller must pass the JSON array form that identity builds,
  // or equal pins hash differently.
  digest.write(pinned_pairs);
  digest.write("]");
  return digest.finish_hex();
}

// Order matters, and an empty span gives the SHA-256 of no bytes.
Result<std::string> prefix_hash(std::span<const Message> messages) {
  Sha256 digest;
  std::string scratch;
  for (const Message& m : messages) feed(digest, m, scratch);
  return digest.finish_hex();
}

// Attaches the measured token counts to message, together with a hash of the messages before it
// and itself. Unusable usage is no error: the call succeeds and the message stays without a
// measurement.
Result<void> MeasurementBasis::bind(Message& message, const json::Value& usage, bool truncated) const {
  // Cleared before the checks, so an early return cannot leave an older measurement behind.
  message.context_usage.reset();
  if (truncated) return {};
  const json::Object* root = usage.if_object();
  const json::Value* tokens = root ? root->if_contains("context_tokens") : nullptr;
  const json::Object* counts = tokens ? tokens->if_object() : nullptr;
  if (counts == nullptr) return {};
  const auto input = positive_count(*counts, "input");
  const auto output = positive_count(*counts, "output");
  // Both counts are needed: input 1200 with output 0 binds nothing.
  if (!input || !output) return {};
  Sha256 digest;
  std::string scratch;
  std::uint64_t references = image_references(message);
  for (const Message& m : messages) {
    feed(digest, m, scratch);
    references += image_references(m);
  }
  // Fed last, so the digest equals prefix_hash over the earlier messages followed by this one.
  feed(digest, message, scratch);
  ContextUsage bound;
  bound.version = 1;
  bound.basis = identity;
  bound.prefix_hash = digest.finish_hex();
  // Includes the bound message: four earlier ones give 5.
  bound.message_count = messages.size() + 1;
  bound.input_tokens = *input;
  bound.output_tokens = *output;
  bound.projected_image_refs = references;
  bound.evidence_hash = evidence_hash;
  message.context_usage = std::move(bound);
  return {};
}

}  // namespace kovra::agent_core::usage
