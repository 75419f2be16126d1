// Revision keys, the resume check and the unavailable-skill answer.

#include "kovra/agent_skills/revision_rules.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <unicode/uchar.h>

#include "kovra/agent_skills/package.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_skills::operations {

// Hashes the compact JSON array of label and content hash, for example ["v1","ab12"], written
// straight into the digest. Quotes and comma keep the two parts apart, so "a" with "bc" differs
// from "ab" with "c". Stored rows are found by this key, so its exact form must not change.
std::string revision_key(const SkillDescriptor& descriptor) {
  Sha256 digest;
  {
    json::Writer w(digest);
    w.raw('[');
    w.string(descriptor.revision);
    w.raw(',');
    w.string(descriptor.content_hash);
    w.raw(']');
  }
  return digest.finish_hex();
}

// Puts the id in double quotes with special characters escaped, so that a line break or control
// character in it cannot disturb the message around it.
std::string quoted_skill_id(std::string_view id) {
  std::string out = "\"";
  for (std::size_t i = 0; i < id.size();) {
    const char32_t c = unicode::next(id, i);
    // Each continue goes on with the for loop, so an escaped character skips the print test below.
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    const auto u = static_cast<UChar32>(c);
    if (u_isprint(u) && !u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND)) {
      unicode::append(out, c);
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
    out += hex;
  }
  out += '"';
  return out;
}

SkillError unavailable(std::string_view requested, std::span<const std::string> ids) {
  std::string message = "No skill " + quoted_skill_id(requested) + " in this run";
  if (ids.empty()) {
    message += ", and no skill can be loaded in it.";
  } else {
    message += ". Use one of these skill_id values: ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) message += ", ";
      message += ids[i];
    }
    message += '.';
  }
  return SkillError{std::string(kUnavailable), std::move(message)};
}

// Stops at the first failure; no candidates at all passes. The catalog is matched by id alone, so
// a different revision of a listed skill is accepted, and the capabilities tested are the
// candidate's own.
Result<void> check_resume(std::span<const SkillDescriptor> candidates, std::span<const SkillDescriptor> catalog,
                          std::span<const std::string> capabilities) {
  // Holds views into the candidates' ids, which stay in place for the whole call.
  std::unordered_set<std::string_view> seen;
  for (const auto& candidate : candidates) {
    if (!seen.insert(candidate.id).second) return Error::coded(kResumeAmbiguousRevision);
    const bool listed = std::any_of(catalog.begin(), catalog.end(),
                                    [&](const SkillDescriptor& d) { return d.id == candidate.id; });
    if (!listed) return Error::coded(kResumeUnavailable);
    for (const auto& needed : candidate.required_capabilities) {
      if (std::find(capabilities.begin(), capabilities.end(), needed) == capabilities.end())
        return Error::coded(kResumeUnavailable);
    }
  }
  return ok();
}

}  // namespace kovra::agent_skills::operations
