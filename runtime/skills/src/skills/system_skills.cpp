// System skills: the version order and the sync of the app's skills.

#include "kovra/runtime/skills/system_skills.hpp"

#include <charconv>
#include <map>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/store/skill_records.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::skills {
namespace {

// What a version that does not read is told with: its text, cut at a character boundary.
std::string unexpected_version(std::string_view text) {
  // The limit of 64 bytes keeps a long version text from filling the error message.
  return "unexpected version text \"" + std::string(text.substr(0, unicode::prefix_bytes(text, 64))) + "\"";
}

// Empty text does not count as digits, so `number` refuses an empty part such as the middle of
// "1..3" before it converts anything.
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads one core number strictly. "0" and "10" pass, "01" is refused for its leading zero, and
// 18446744073709551616 is refused because `from_chars` reports it out of range for 64 bits.
bool number(std::string_view text, std::uint64_t& out) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Splits at dots and appends the parts to `out`. An empty part fails, so empty text, "a..b" and
// "a." are refused. On failure `out` may already hold earlier parts; `parse` then drops the whole
// version.
bool identifiers(std::string_view text, bool numeric_rule, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Only the pre-release call sets `numeric_rule`: "rc.01" is refused there, while build text
    // may keep its leading zeros.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Pre-release and build identifiers: numbers compare as numbers and before texts.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Pre-release numbers have no leading zeros after parsing, so the longer digit string is the
      // larger number and equal lengths compare as text. "9" comes before "10" because 1 < 2, and
      // no conversion can overflow however long the digits are.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
      continue;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  // When the shared parts are equal the shorter list comes first: "alpha" is before "alpha.1".
  return a.size() <=> b.size();
}

struct Refusal {
  json::Value id;
  std::string error;
};

// Works on the raw item, because a refusal can come before a revision could be read from it. A
// missing descriptor or id gives null, and an id of another JSON type is passed back as it came.
json::Value submitted_id(const json::Value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return nullptr;
  const auto* descriptor = object->if_contains("descriptor");
  if (descriptor == nullptr || !descriptor->is_object()) return nullptr;
  const auto* id = descriptor->get_object().if_contains("id");
  return id == nullptr ? json::Value(nullptr) : *id;
}

// The skill's decision: install it, skip it (none) or refuse it with a text.
struct Decision {
  // `install` is the default, so the empty `return {}` at the end of `decide` means install.
  enum class Kind { install, skip, refuse } kind = Kind::install;
  std::string error;
};

// The refusals for source, id, missing version and unreadable minimum come before the comparison
// with the stored version. A malformed skill is therefore reported even when the registry already
// holds a newer one.
Decision decide(const agent_skills::SkillRevision& revision, const SemVer& runtime,
                const std::map<std::string, std::uint64_t>& stored) {
  const auto& descriptor = revision.descriptor;
  // The id must repeat the name: a skill named "notes" has to carry the id "system:notes".
  if (descriptor.source != "system" || descriptor.id != "system:" + descriptor.name) {
    return {Decision::Kind::refuse, "skill_not_system"};
  }
  const auto version = descriptor.version();
  // Version 0 stands for no version here, and it could not be ordered against a stored one.
  if (version == 0) return {Decision::Kind::refuse, "skill_version_missing"};
  // A skill without this meta entry has no minimum. A minimum that does not parse refuses the
  // skill, while one above the runtime only skips it: with runtime 1.2.0, "1.3.0" is skipped and
  // "1.2.0" goes on.
  if (const auto minimum = descriptor.meta("kovra-min-desktop")) {
    auto needed = SemVer::parse(unicode::trim(*minimum));
    if (!needed) return {Decision::Kind::refuse, needed.error().message};
    if (*needed > runtime) return {Decision::Kind::skip, {}};
  }
  const auto installed = stored.find(descriptor.id);
  // Only a higher version replaces a stored one. With 3 stored, 2 and 3 are skipped and 4 is
  // installed.
  if (installed != stored.end() && installed->second >= version) return {Decision::Kind::skip, {}};
  return {};
}

}  // namespace

// Peels the text from the right: "1.2.3-rc.1+5" gives build {"5"}, then pre {"rc", "1"}, and
// leaves "1.2.3" for the three numbers.
Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  auto core = text;
  // Build text is cut off first because it may contain a dash itself: in "1.2.3+a-b" the dash must
  // not start a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (!identifiers(core.substr(plus + 1), false, version.build)) {
      return Error::coded("semver", unexpected_version(text));
    }
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (!identifiers(core.substr(dash + 1), true, version.pre)) return Error::coded("semver", unexpected_version(text));
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return Error::coded("semver", unexpected_version(text));
  if (!number(core.substr(0, first), version.major) ||
      !number(core.substr(first + 1, second - first - 1), version.minor) ||
      !number(core.substr(second + 1), version.patch)) {
    return Error::coded("semver", unexpected_version(text));
  }
  return version;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release comes after its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre, other.pre); c != 0) return c;
  // Build text breaks the remaining ties, and having some ranks above having none: 1.0.0+1 is
  // greater than 1.0.0.
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(build, other.build);
}

// Works at two levels of failure. A bad skill goes to `refused` and the loop continues, while a
// database error returns at once, before the commit and without the lists.
Result<json::Object> sync_system_skills(sqlite::Database& db, const std::vector<json::Value>& skills) {
  KOVRA_TRY(const SemVer runtime, SemVer::parse(kRuntimeVersion));
  KOVRA_TRY(const auto rows, agent_skills::sqlite::installed_descriptors(db, kSkillScope));
  std::map<std::string, std::uint64_t> stored;
  for (const auto& row : rows) stored[row.descriptor.id] = row.descriptor.version();
  KOVRA_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin(db, sqlite::Begin::deferred));
  json::Array installed;
  json::Array refused;
  // Captures only the list, so each call site passes the raw item and its own error text.
  auto refuse = [&refused](const json::Value& item, std::string error) {
    refused.push_back(json::Object{{"id", submitted_id(item)}, {"error", std::move(error)}});
  };
  for (const auto& item : skills) {
    auto revision = agent_skills::SkillRevision::from_value(item);
    if (!revision) {
      refuse(item, revision.error().message);
      continue;
    }
    if (auto valid = revision->validate(); !valid) {
      refuse(item, std::string(agent_skills::error_text(valid.error())));
      continue;
    }
    const auto decision = decide(*revision, runtime, stored);
    // A skipped skill appears in neither list of the reply.
    if (decision.kind == Decision::Kind::skip) continue;
    if (decision.kind == Decision::Kind::refuse) {
      refuse(item, decision.error);
      continue;
    }
    const auto& id = revision->descriptor.id;
    KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, kSkillScope, *revision));
    KOVRA_TRY(const bool enabled, store::skill_records::enable_in_registry(db, kSkillScope, id));
    // A skill that was installed but could not be enabled ends the whole sync here, so the commit
    // below is not reached.
    if (!enabled) return Error::coded("skill_unavailable");
    installed.push_back(json::Object{{"id", id}, {"version", revision->descriptor.version()}});
  }
  // The reply is built only after the commit succeeds, so `installed` does not list skills whose
  // changes failed to commit.
  KOVRA_TRY_VOID(store::detail::commit(transaction));
  return json::Object{{"installed", std::move(installed)}, {"refused", std::move(refused)}};
}

}  // namespace kovra::runtime::skills
