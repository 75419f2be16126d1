// Building a revision from its package files, and checking a stored revision by building it again.

#include "kovra/agent_skills/package.hpp"

#include <utility>
#include <vector>

#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "skill_name.hpp"
#include "utf8.hpp"

namespace kovra::agent_skills {

namespace {

// The key is handed over as pointer and length, so it need not end in a zero. Null means the key
// is absent; a key holding a JSON null still gives a non-null pointer.
const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// Folds a missing field and one of another type into the same empty text, so a description written
// as the number 42 reaches the later checks as if it had been left out.
std::string string_or_empty(const json::Object& o, std::string_view key) {
  const auto* v = member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Steps before any file is read: identity, count, total size, paths, the entry file.
Result<void> check_shape(std::string_view source, std::string_view key, const PackageFiles& files) {
  // Source and key are measured in bytes, and a length equal to its limit still passes.
  if (source.empty() || source.size() > kMaxSourceBytes || key.empty() || key.size() > kMaxSkillKeyBytes)
    return Error::coded(kInvalidIdentity);
  if (files.size() > kMaxPackageFiles) return Error::coded(kPackageTooLarge);
  // Only file contents count towards the total, not their paths. The first failing check decides
  // the error, so a package that is both too large and holds a refused path reports
  // kPackageTooLarge.
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : files) total += bytes.size();
  if (total > kMaxPackageBytes) return Error::coded(kPackageTooLarge);
  for (const auto& [path, bytes] : files) KOVRA_TRY_VOID(safe_path(path));
  // The entry file must sit at the package root under exactly this path. describe relies on this
  // check, because its files.at() would throw without it.
  if (!files.contains(std::string(kEntrypoint))) return Error::coded(kMissingEntrypoint);
  return ok();
}

Result<void> check_description(const json::Object& fields, std::string_view body) {
  const std::string description = string_or_empty(fields, "description");
  // The limit counts Unicode scalars, not bytes: "é" stored as U+00E9 takes two bytes and counts
  // as one. A blank body shares the description's error code.
  if (unicode::is_blank(description) || unicode::count_scalars(description) > kMaxDescriptionChars ||
      unicode::is_blank(body))
    return Error::coded(kInvalidDescriptionOrBody);
  return ok();
}

// Leaving the field out is fine, but once present it must be a string of 1 to
// kMaxCompatibilityChars scalars, so an empty string is refused.
Result<void> check_compatibility(const json::Object& fields) {
  const auto* v = member(fields, "compatibility");
  if (v == nullptr) return ok();
  if (!v->is_string()) return Error::coded(kInvalidCompatibility);
  const std::size_t chars = unicode::count_scalars(v->get_string());
  if (chars == 0 || chars > kMaxCompatibilityChars) return Error::coded(kInvalidCompatibility);
  return ok();
}

// An absent field passes. A present one must be an object whose values are strings, which means a
// number such as 2 has to be quoted in the front matter.
Result<void> check_metadata(const json::Object& fields) {
  const auto* v = member(fields, "metadata");
  if (v == nullptr) return ok();
  if (!v->is_object()) return Error::coded(kInvalidMetadata);
  for (const auto& entry : v->get_object()) {
    if (!entry.value().is_string()) return Error::coded(kInvalidMetadata);
  }
  return ok();
}

// Splits the text at Unicode white space, keeping order and duplicates. It has no failure of its
// own: a missing or mistyped value gives an empty list.
std::vector<std::string> required_capabilities(const json::Object& fields) {
  std::vector<std::string> words;
  const auto* meta = member(fields, "metadata");
  if (meta == nullptr || !meta->is_object()) return words;
  const auto* text = member(meta->get_object(), kRequiredCapabilitiesKey);
  if (text == nullptr || !text->is_string()) return words;
  const std::string_view all(text->get_string());
  std::size_t word_start = 0;
  // unicode::next moves i past one whole scalar, which is why the loop has no increment. For "a
  // b" the space at 1 ends "a" and sets word_start to 2, the space at 2 finds no word and sets it
  // to 3, and "b" is left for the check after the loop.
  for (std::size_t i = 0; i < all.size();) {
    const std::size_t at = i;
    if (!unicode::is_white_space(unicode::next(all, i))) continue;
    if (at > word_start) words.emplace_back(all.substr(word_start, at - word_start));
    word_start = i;
  }
  if (all.size() > word_start) words.emplace_back(all.substr(word_start));
  return words;
}

}  // namespace

// Feeds path, zero, contents, zero for each file in the container's order. Stored content hashes
// are compared with this result, so a change to the order or the separators would make existing
// revisions fail validate().
std::string hash_files(const PackageFiles& files) {
  Sha256 digest;
  // The length is given because a view built from the bare literal would stop at the zero and be
  // empty.
  const std::string_view zero("\0", 1);
  for (const auto& [path, bytes] : files) {
    digest.update(path);
    digest.update(zero);
    digest.update(bytes);
    digest.update(zero);
  }
  return digest.finish_hex();
}

namespace {

// Every rule of a package and the descriptor it gives; the files stay as they are.
Result<SkillDescriptor> describe(std::string_view source, std::string_view key, std::string_view revision,
                                 const PackageFiles& files) {
  KOVRA_TRY_VOID(check_shape(source, key, files));
  // Only the entry file has to be UTF-8; the other files may hold arbitrary bytes.
  const std::string& entry = files.at(std::string(kEntrypoint));
  KOVRA_TRY_VOID(check_utf8(entry));
  KOVRA_TRY(FrontMatter parts, frontmatter(entry));
  KOVRA_TRY(std::string name, normalized_name(string_or_empty(parts.fields, "name")));
  KOVRA_TRY_VOID(check_description(parts.fields, parts.body));
  KOVRA_TRY_VOID(check_compatibility(parts.fields));
  KOVRA_TRY_VOID(check_metadata(parts.fields));

  SkillDescriptor d;
  d.id = std::string(source) + ":" + std::string(key);
  d.source = std::string(source);
  d.name = std::move(name);
  d.description = string_or_empty(parts.fields, "description");
  d.content_hash = hash_files(files);
  // A caller without a revision label gets the content hash as the label.
  d.revision = revision.empty() ? d.content_hash : std::string(revision);
  d.required_capabilities = required_capabilities(parts.fields);
  // This loop moves values out of parts.fields, so it has to come after the description and the
  // capabilities are read. A front matter field called "metadata" lands under that same key inside
  // d.metadata, where SkillDescriptor::meta looks for it.
  for (auto& field : parts.fields) {
    if (field.key() == "name" || field.key() == "description") continue;
    d.metadata.insert_or_assign(std::string(field.key()), std::move(field.value()));
  }
  return d;
}

}  // namespace

// Takes the files by value so that each can be emptied once encoded. All rules run in describe
// first, so a refused package costs no encoding.
Result<SkillRevision> SkillRevision::from_files(std::string_view source, std::string_view key,
                                                std::string_view revision, PackageFiles files) {
  KOVRA_TRY(SkillDescriptor descriptor, describe(source, key, revision, files));
  SkillRevision out;
  out.descriptor = std::move(descriptor);
  for (auto& [path, bytes] : files) {
    out.files.emplace_hint(out.files.end(), path, base64::encode(bytes));
    std::string().swap(bytes);  // a package may hold 10 MiB; keep one copy at a time
  }
  return out;
}

// Decodes the stored files, derives a descriptor from them and compares it with the stored one.
// The revision label is an input to that rebuild, so it is not among the compared fields.
Result<void> SkillRevision::validate() const {
  // Both limits hold before anything is decoded.
  if (files.size() > kMaxPackageFiles) return Error::coded(kPackageTooLarge);
  std::uint64_t encoded = 0;
  for (const auto& [path, text] : files) encoded += text.size();
  if (encoded > kMaxStoredPackageChars) return Error::coded(kPackageTooLarge);

  PackageFiles decoded;
  for (const auto& [path, text] : files) {
    KOVRA_TRY(std::string bytes, base64::decode_strict(text));
    decoded.emplace_hint(decoded.end(), path, std::move(bytes));
  }
  // The rebuild needs only the descriptor: the stored texts are the encoding of what was decoded.
  KOVRA_TRY(SkillDescriptor fresh, describe(descriptor.source, "validation", descriptor.revision, decoded));
  // The rebuilt id ends in the placeholder key "validation" and would not match, so id is left out
  // here and only its prefix is tested below: with source "system", "system:notes" passes and
  // "other:notes" does not.
  if (fresh.content_hash != descriptor.content_hash || fresh.name != descriptor.name ||
      fresh.description != descriptor.description || fresh.required_capabilities != descriptor.required_capabilities ||
      fresh.metadata != descriptor.metadata)
    return Error::coded(kIntegrityMismatch);
  if (!descriptor.id.starts_with(descriptor.source + ":")) return Error::coded(kInvalidIdentity);
  return ok();
}

}  // namespace kovra::agent_skills
